#include "updater/route_cost.h"

#include <algorithm>
#include <tuple>

#include "base/saturating_add.h"
#include "updater/fetch_request.h"

namespace norwen {

RouteCost& RouteCost::operator+=(const RouteCost& other) {
  requests = saturating_add(requests, other.requests);
  bytes = saturating_add(bytes, other.bytes);
  return *this;
}

double route_seconds(const RouteCost& cost, const LinkModel& link) {
  const double round_trip = std::chrono::duration<double>(link.round_trip).count();
  double seconds = static_cast<double>(cost.requests) / kMaxInFlight * round_trip;
  if (link.bytes_per_second > 0) {
    seconds += static_cast<double>(cost.bytes) / static_cast<double>(link.bytes_per_second);
  }
  return seconds;
}

bool cheaper(const RouteCost& a, const RouteCost& b, const LinkModel& link) {
  const double ta = route_seconds(a, link);
  const double tb = route_seconds(b, link);
  if (ta != tb) return ta < tb;
  return std::tie(a.bytes, a.requests) < std::tie(b.bytes, b.requests);
}

bool bandwidth_bound(std::uint64_t bytes, const LinkModel& link) {
  // The bytes a round trip holds, in whole bytes: no rounding of a double
  // decides a file at the edge, and no overflow for any real link.
  constexpr std::uint64_t kPerSecond = 1'000'000;
  const auto micros =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, link.round_trip.count()));
  const std::uint64_t rate = link.bytes_per_second;
  const std::uint64_t held = rate / kPerSecond * micros + rate % kPerSecond * micros / kPerSecond;
  return bytes > held;
}

}  // namespace norwen
