// What a way of getting bytes costs in time on a player's link: every
// request waits a round trip, eight at a time share them, and the bytes go
// at the link's rate. The plan weighs a file's routes by it (chunks against
// the whole object), and the fetch stage tells by it which transfers are
// bound by bytes rather than by round trips. One small model that any route
// can be put in terms of: requests and bytes.
#pragma once

#include <chrono>
#include <cstdint>

namespace norwen {

// A player's link. The defaults are a home connection of 100 Mbit/s with a
// 40 ms round trip to the host: about the median of fixed broadband, and
// what a CDN node in the player's region answers in. Their ratio is what
// decides: a request then costs as much time as 62.5 KB of bytes
// (12.5 MB/s × 40 ms / 8 in flight), so a chunk of 32 KiB is worth fetching
// on its own only when it spares more than twice its own bytes elsewhere.
struct LinkModel {
  std::chrono::microseconds round_trip{40'000};
  std::uint64_t bytes_per_second = 12'500'000;
};

// What a route asks of the link.
struct RouteCost {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;

  RouteCost& operator+=(const RouteCost& other);
  bool operator==(const RouteCost&) const = default;
};

// requests / 8 × round trip + bytes / rate, in seconds; a link with no rate
// counts bytes as free, so only round trips are weighed.
double route_seconds(const RouteCost& cost, const LinkModel& link);

// Whether `a` takes less time than `b` on `link`; on a tie, the one that
// sends fewer bytes, then fewer requests.
bool cheaper(const RouteCost& a, const RouteCost& b, const LinkModel& link);

// Whether one transfer of `bytes` is bound by its bytes rather than its
// round trip: its bytes take longer than a round trip at the link's rate.
bool bandwidth_bound(std::uint64_t bytes, const LinkModel& link);

}  // namespace norwen
