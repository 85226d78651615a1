// Thread pools are sized by the cores the process may use, not the machine's.
#include "platform/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace norwen {
namespace {

TEST(UsableCoresTest, FollowTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  EXPECT_EQ(platform::usable_cores(), static_cast<std::size_t>(CPU_COUNT(&mask)));
  // A thread narrowed to one of those cores counts one, however many the
  // machine has.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) narrowed = platform::usable_cores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace norwen
