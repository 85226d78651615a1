// Items shared out to threads: each done exactly once, on a lane of its own
// thread, and nothing handed out past a stop.
#include "base/parallel_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace norwen {
namespace {

TEST(ParallelForTest, EveryItemIsDoneOnceOnALaneOfItsThread) {
  struct Case {
    std::size_t count;
    std::size_t threads;
  };
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 8}, Case{1000, 3}, Case{1000, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.threads << " threads");
    std::vector<std::atomic<int>> done(c.count);
    std::mutex mutex;
    std::vector<std::thread::id> lane_thread(c.threads + 1);
    bool lanes_consistent = true;
    {
      ParallelFor group(c.count, c.threads, [&](std::size_t item, std::size_t lane) {
        ++done[item];
        std::lock_guard lock(mutex);
        if (lane >= lane_thread.size()) {
          lanes_consistent = false;
          return;
        }
        // A lane is one thread's alone, and lane 0 the owner's.
        const std::thread::id self = std::this_thread::get_id();
        if (lane_thread[lane] == std::thread::id()) lane_thread[lane] = self;
        lanes_consistent = lanes_consistent && lane_thread[lane] == self;
      });
      lane_thread[0] = std::this_thread::get_id();
      // The owner helps; with no threads it does every item itself.
      while (group.help()) {
      }
      group.wait();
      EXPECT_TRUE(group.wait_for(std::chrono::milliseconds(0)));
    }
    EXPECT_TRUE(lanes_consistent);
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(done[i].load(), 1) << "item " << i;
  }
}

TEST(ParallelForTest, NothingIsHandedOutPastAStop) {
  // On the owner alone the order is exact.
  std::vector<std::size_t> taken;
  ParallelFor group(10, 0, [&](std::size_t item, std::size_t lane) {
    EXPECT_EQ(lane, 0u);
    taken.push_back(item);
    if (item == 3) group.stop_after(5);
    if (item == 4) group.stop_after(7);  // a later stop cannot move it back
  });
  while (group.help()) {
  }
  EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));

  std::atomic<std::size_t> after_stop{0};
  std::atomic<bool> stopped{false};
  {
    ParallelFor threads(100000, 4, [&](std::size_t, std::size_t) {
      if (stopped.load()) ++after_stop;
    });
    threads.stop();
    stopped = true;
    threads.wait();
  }
  // Each thread may finish the one item it held when the stop came.
  EXPECT_LE(after_stop.load(), 4u);
}

}  // namespace
}  // namespace norwen
