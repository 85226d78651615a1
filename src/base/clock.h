// The monotonic clock that everything timed reads: the HTTP engine's time
// limits and timers, the pauses between download attempts, the progress
// throttles. Production uses steady_clock(); tests hand in a clock they move
// by hand, so that a 60 s time-out or a 2.4 s pause costs no real time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace norwen {

// A loop's registration with the clock it sleeps on, kept while the loop
// lives; dropping it ends the registration.
class ClockSleeper {
 public:
  virtual ~ClockSleeper() = default;
  // The loop is about to sleep until its next deadline, a wake or news from
  // its sockets.
  virtual void sleeping() = 0;
};

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Safe to call from any thread.
  virtual TimePoint now() const = 0;
  // For a loop that sleeps until deadlines on this clock (the HTTP
  // engine's): a clock whose time can jump, as a test's does, calls `wake`
  // after each jump, from the thread that moved it, so that the loop reads
  // the time again; `wake` must be quick and thread-safe. Real time runs
  // and never jumps, so this clock keeps nothing and returns null.
  virtual std::unique_ptr<ClockSleeper> add_sleeper(std::function<void()> wake) const {
    (void)wake;
    return nullptr;
  }
};

// The process's monotonic clock; lives as long as the process.
const Clock& steady_clock();

}  // namespace norwen
