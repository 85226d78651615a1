// The monotonic clock that everything timed reads: the HTTP engine's time
// limits and timers, the pauses between download attempts, the progress
// throttles. Production uses steady_clock(); tests hand in a clock they move
// by hand, so that a 60 s time-out or a 2.4 s pause costs no real time.
#pragma once

#include <chrono>

namespace norwen {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Safe to call from any thread.
  virtual TimePoint now() const = 0;
};

// The process's monotonic clock; lives as long as the process.
const Clock& steady_clock();

}  // namespace norwen
