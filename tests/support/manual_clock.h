// A clock that moves only when a test moves it, for time limits, timers and
// pauses that should cost no real time.
//
//   ManualClock clock;
//   auto engine = HttpEngine::create(transport, clock);
//   clock.on_advance([&] { (*engine)->wake(); });
//   clock.advance(std::chrono::seconds(61));
#pragma once

#include <functional>
#include <mutex>

#include "base/clock.h"

namespace norwen::testing {

class ManualClock final : public Clock {
 public:
  // Starts far from the clock's epoch, so that subtracting a limit from any
  // reading stays a valid time.
  ManualClock() = default;

  TimePoint now() const override;
  // Thread-safe. Moves the clock forward, then calls the on_advance hook.
  void advance(Duration by);
  // Called after each advance(), on the advancing thread: a loop that waits
  // on this clock is woken here, since it cannot see the clock move.
  void on_advance(std::function<void()> hook);

 private:
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1000)};
  std::function<void()> hook_;
};

}  // namespace norwen::testing
