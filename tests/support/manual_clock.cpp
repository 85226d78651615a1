#include "support/manual_clock.h"

#include <thread>
#include <utility>
#include <vector>

namespace norwen::testing {

class ManualClock::Sleeper final : public ClockSleeper {
 public:
  Sleeper(const ManualClock& clock, std::uint64_t id) : clock_(clock), id_(id) {}
  ~Sleeper() override {
    std::lock_guard lock(clock_.mutex_);
    clock_.sleepers_.erase(id_);
    clock_.slept_.notify_all();
  }
  void sleeping() override {
    std::lock_guard lock(clock_.mutex_);
    ++clock_.sleepers_.at(id_).sleeps;
    clock_.slept_.notify_all();
  }

 private:
  const ManualClock& clock_;
  std::uint64_t id_;
};

ManualClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::unique_ptr<ClockSleeper> ManualClock::add_sleeper(std::function<void()> wake) const {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_sleeper_++;
  sleepers_.emplace(id, Registered{std::move(wake), 0});
  return std::make_unique<Sleeper>(*this, id);
}

void ManualClock::wake_sleepers() const {
  // Under the lock, so that no sleeper is woken after it was dropped; a
  // wake only signals the loop.
  std::lock_guard lock(mutex_);
  for (const auto& [id, sleeper] : sleepers_) sleeper.wake();
}

void ManualClock::advance(Duration by) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    hook = hook_;
  }
  wake_sleepers();
  if (hook) hook();
}

void ManualClock::on_advance(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

bool ManualClock::settle(std::chrono::milliseconds patience) const {
  const auto give_up = std::chrono::steady_clock::now() + patience;
  std::unique_lock lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
  for (const auto& [id, sleeper] : sleepers_) targets.emplace_back(id, sleeper.sleeps + 2);
  const auto settled = [&] {
    for (const auto& [id, target] : targets) {
      const auto it = sleepers_.find(id);
      if (it != sleepers_.end() && it->second.sleeps < target) return false;
    }
    return true;
  };
  while (!settled()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // A loop asleep until a distant deadline is woken to go round; one busy
    // with data sleeps again by itself.
    for (const auto& [id, sleeper] : sleepers_) sleeper.wake();
    slept_.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

bool ManualClock::run_until(const std::function<bool()>& done, Duration step) {
  while (!done()) {
    if (!settle()) return false;
    if (done()) break;
    advance(step);
    // Between loops (one engine ended, the next not made yet) nothing
    // settles; this keeps the time from racing ahead of them.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace norwen::testing
