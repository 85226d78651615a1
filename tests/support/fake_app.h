// The one stand-in for a front end in the tests, and a clock that tests move.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "lib/app_handle.h"
#include "updater/progress.h"

namespace norwen::testing {

// Records every event sent to the page (with the time it arrived) and every
// request to minimise a window (with the thread that asked). Thread-safe, like
// the real front ends.
class FakeApp final : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override;
  bool minimize_window(std::string_view label) override;

  // Set before the fake is in use. Whether a window labelled "main" exists.
  bool has_main = true;
  // When set, emit throws after recording, as a front end that has gone away might.
  bool throw_on_emit = false;
  // Runs inside minimize_window, on the thread that asked.
  std::function<void()> on_minimize;

  // Events as (name, payload), in arrival order.
  std::vector<std::pair<std::string, std::string>> events() const;
  std::vector<std::string> payloads() const;
  // When each event arrived, on the steady clock.
  std::vector<std::chrono::steady_clock::time_point> event_times() const;
  // The labels of the minimise requests, and the threads they came from.
  std::vector<std::string> labels() const;
  std::vector<std::thread::id> threads() const;
  // Forgets everything recorded so far.
  void clear();

 private:
  struct Event {
    std::string name;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> labels_;
  std::vector<std::thread::id> threads_;
};

// A clock that moves only when told to, optionally by a fixed step on every
// reading. Safe to read from several threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::milliseconds step_per_read = std::chrono::milliseconds(0))
      : step_(step_per_read.count()) {}
  void advance(std::chrono::milliseconds d) { now_ += d.count(); }
  void set_step(std::chrono::milliseconds step) { step_ = step.count(); }
  TimePoint now() const override {
    const auto ms = now_.fetch_add(step_.load());
    return TimePoint(std::chrono::hours(1000) + std::chrono::milliseconds(ms));
  }
  // The clock to hand to what is timed.
  const Clock& clock() const { return *this; }

 private:
  mutable std::atomic<std::int64_t> now_{0};  // milliseconds past the start
  std::atomic<std::int64_t> step_;
};

}  // namespace norwen::testing
