// A pool of threads that grows on demand. The launcher has two: the worker
// pool for command tasks and the pool for blocking work (hashing, sleeps).
// Growing keeps one stalled request from delaying the commands behind it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace norwen {

class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads);
  // Finishes the queued tasks, then joins every thread.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a pool thread. A task must not throw; use submit for work
  // whose failure the caller wants to see.
  void post(std::function<void()> task);

  // Runs `fn` on a pool thread; the future carries its value or exception.
  template <class F>
  auto submit(F fn) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

 private:
  void worker();

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The pools every command task may use.
struct Runtime {
  TaskPool workers{32};
  TaskPool blocking{16};
  // server_status calls run apart from the other commands: a stalling status
  // server holds each call up to its time limit, and a burst of such calls
  // must not take every worker that check and update need.
  TaskPool status{32};
};

}  // namespace norwen
