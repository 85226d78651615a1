// A clock that moves only when a test moves it, for time limits, timers and
// pauses that should cost no real time. A loop that sleeps on it (an HTTP
// engine, the one inside HttpClient::get included) is woken after each
// advance.
//
//   ManualClock clock;
//   auto engine = HttpEngine::create(transport, clock);
//   clock.advance(std::chrono::seconds(61));
//
// A test that moves the clock while a loop runs elsewhere first lets the loop
// take in what has reached it, so that time never moves ahead of data that
// had already arrived:
//
//   ASSERT_TRUE(clock.settle());
//   clock.advance(limit);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace norwen::testing {

class ManualClock final : public Clock {
 public:
  // Starts far from the clock's epoch, so that subtracting a limit from any
  // reading stays a valid time.
  ManualClock() = default;

  TimePoint now() const override;
  std::unique_ptr<ClockSleeper> add_sleeper(std::function<void()> wake) const override;

  // Thread-safe. Moves the clock forward, then wakes every loop sleeping on
  // it and calls the on_advance hook.
  void advance(Duration by);
  // Called after each advance(), on the advancing thread: for a loop that
  // waits on this clock without being one of its sleepers.
  void on_advance(std::function<void()> hook);

  // Returns true once every loop sleeping on this clock at the call has
  // gone to sleep twice since (or ended), waking the loops meanwhile without
  // moving the time: the first of those sleeps began after the call, so
  // whatever had reached the loop before it (data on its sockets, posted
  // work) has been taken in by the second. False when that took longer than
  // `patience` of real time.
  bool settle(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  // Moves the clock by `step` after each settle() until `done` holds: time
  // passes only while the loops wait for it. Returns false when a settle()
  // ran out of patience.
  bool run_until(const std::function<bool()>& done, Duration step);

 private:
  class Sleeper;
  void wake_sleepers() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable slept_;
  TimePoint now_{std::chrono::hours(1000)};
  std::function<void()> hook_;
  struct Registered {
    std::function<void()> wake;
    std::uint64_t sleeps = 0;
  };
  mutable std::uint64_t next_sleeper_ = 0;
  mutable std::map<std::uint64_t, Registered> sleepers_;
};

}  // namespace norwen::testing
