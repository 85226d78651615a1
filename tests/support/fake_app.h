// Test doubles for the front end and the clock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "updater/progress.h"

namespace norwen::testing {

// Records every event sent to the page.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload_json);
  }
  bool minimize_window(std::string_view) override { return false; }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& [event, payload] : events()) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// A clock that moves only when told to, optionally by a fixed step on every
// reading.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::milliseconds step_per_read = std::chrono::milliseconds(0))
      : step_(step_per_read) {}
  void advance(std::chrono::milliseconds d) { now_ += d; }
  void set_step(std::chrono::milliseconds step) { step_ = step; }
  ProgressClock clock() {
    return [this] {
      const auto t = now_;
      now_ += step_;
      return t;
    };
  }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::chrono::milliseconds step_;
};

}  // namespace norwen::testing
