#include "platform/rate_limiter.h"

#include <algorithm>

namespace norwen::platform {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kSmallestPiece = 1024;  // the least libcurl's receive buffer takes
constexpr std::uint64_t kLargestPiece = 256 * 1024;

}  // namespace

RateLimiter::RateLimiter(std::uint64_t bytes_per_second, TimePoint now)
    : rate_(std::max<std::uint64_t>(bytes_per_second, 1)), empty_at_(now - kDepth) {}

void RateLimiter::take(std::uint64_t bytes, TimePoint now) {
  // Time spent while nothing was taken fills the bucket only up to its depth.
  if (empty_at_ < now - kDepth) {
    empty_at_ = now - kDepth;
    spare_ = 0;
  }
  // bytes / rate seconds, in nanoseconds and a remainder. A large piece
  // times a billion overflows 64 bits; GCC's 128-bit integer is marked as
  // the extension it is, which -Wpedantic otherwise refuses.
  __extension__ using Wide = unsigned __int128;
  const Wide scaled = static_cast<Wide>(bytes) * kNanosPerSecond + spare_;
  const auto nanos = static_cast<std::uint64_t>(scaled / rate_);
  spare_ = static_cast<std::uint64_t>(scaled % rate_);
  empty_at_ += std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(nanos));
}

std::size_t RateLimiter::piece_size() const {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rate_ / 40, kSmallestPiece, kLargestPiece));
}

}  // namespace norwen::platform
