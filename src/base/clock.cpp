/*
 * Backs the shared clock with std::chrono::steady_clock, through one static object built on first
 * use.
 */
#include "base/clock.h"

namespace norwen {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace norwen
