// Items of a list shared out to a few threads, one at a time, in order: each
// thread takes the next item as soon as it is done with the last, so threads
// that meet slow items (a large file, a cold disk) simply take fewer. The
// verification scan and the publisher hash their files this way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norwen {

class ParallelFor {
 public:
  // Does item `item` on the thread numbered `lane`: 0 for the thread that
  // owns the group (see help), 1 to N for the threads it started. Callers
  // keep per-thread state (buffers, hashers) in an array indexed by lane.
  // Must not throw.
  using Work = std::function<void(std::size_t item, std::size_t lane)>;

  // Shares items 0 to count - 1 out to `threads` new threads (never more
  // than there are items), which take items until none is left. Starts fewer
  // when the system refuses more threads: the owner can do every item
  // through help().
  ParallelFor(std::size_t count, std::size_t threads, Work work);
  // Hands out nothing more and waits for the items in hand.
  ~ParallelFor();
  ParallelFor(const ParallelFor&) = delete;
  ParallelFor& operator=(const ParallelFor&) = delete;

  // Takes the next item and does it on the calling thread, as lane 0. False
  // when no item is left to take.
  bool help();

  // Hands out no item after `item`; items already taken are finished. The
  // lowest item named so far counts. Callable from any thread, work included.
  void stop_after(std::size_t item);
  // Hands out no more items.
  void stop();

  // Waits until the started threads have run out of items.
  void wait();
  // The same, for at most `timeout`. True when they have.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  bool take(std::size_t lane);
  void run(std::size_t lane);

  const Work work_;
  std::atomic<std::size_t> next_{0};  // the next item to hand out
  std::atomic<std::size_t> end_;      // hand out only items below this
  std::mutex mutex_;                  // guards running_; pairs with done_
  std::condition_variable done_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace norwen
