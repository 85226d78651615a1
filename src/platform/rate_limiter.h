// A token bucket that spreads a byte rate over time: the HTTP engine asks it
// before each piece of body data, for all its transfers together, and holds
// the transfers while it is empty.
//
// The bucket holds at most kDepth of the rate, so no burst is larger than a
// tenth of a second of it. A piece may pass whenever the bucket is not empty,
// even when it is larger than what is left: the bucket then owes the rest,
// and nothing passes until it is paid back. Over any span of time the bytes
// that pass therefore exceed the rate times the span by at most the depth
// and one piece, and fall short of it by no more while pieces keep coming
// (and are let go as soon as the bucket fills). Pure arithmetic on the times
// it is given; the caller reads the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace norwen::platform {

class RateLimiter {
 public:
  using TimePoint = Clock::TimePoint;

  // How much of the rate the bucket holds when full.
  static constexpr std::chrono::milliseconds kDepth{100};

  // At most `bytes_per_second` (more than 0) on average, the bucket full at
  // `now`.
  RateLimiter(std::uint64_t bytes_per_second, TimePoint now);

  // Whether a piece may pass at `now`: the bucket is not empty.
  bool may_pass(TimePoint now) const { return empty_at_ <= now; }
  // Counts `bytes` that passed at `now` against the bucket.
  void take(std::uint64_t bytes, TimePoint now);
  // The earliest time at which may_pass() answers true again.
  TimePoint refilled_at() const { return empty_at_; }
  // The largest piece the receiver should hand over at once for the rate,
  // a fortieth of a second of it between 1 KiB and 256 KiB, so that one
  // piece stays a small part of any span.
  std::size_t piece_size() const;

 private:
  std::uint64_t rate_;
  // When the bucket runs (or ran) empty at the rate, given what was taken:
  // it holds (now - empty_at_) * rate bytes, at most kDepth of the rate.
  TimePoint empty_at_;
  // The part of a nanosecond (in units of 1/rate_ ns) that the bytes taken
  // so far have used beyond empty_at_, so that rounding never adds up.
  std::uint64_t spare_ = 0;
};

}  // namespace norwen::platform
