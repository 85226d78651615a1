#include "support/manual_clock.h"

#include <utility>

namespace norwen::testing {

ManualClock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(Duration by) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    hook = hook_;
  }
  if (hook) hook();
}

void ManualClock::on_advance(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace norwen::testing
