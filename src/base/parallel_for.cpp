/*
 * Threads draw item numbers from one shared atomic counter and loop until a number reaches end_.
 * Stopping early only lowers end_, so an item in hand is always finished. running_ counts the
 * started threads still looping, which lets a timed wait watch for the end without joining.
 */
#include "base/parallel_for.h"

#include <algorithm>
#include <system_error>

namespace norwen {

ParallelFor::ParallelFor(std::size_t count, std::size_t threads, Work work)
    : work_(std::move(work)), end_(count) {
  threads = std::min(threads, count);
  threads_.reserve(threads);
  try {
    for (std::size_t lane = 1; lane <= threads; ++lane) {
      {
        // Counted before the thread exists, since a quick thread could otherwise decrement
        // running_ first and wrap it below zero.
        std::lock_guard lock(mutex_);
        ++running_;
      }
      try {
        threads_.emplace_back([this, lane] { run(lane); });
      } catch (...) {
        std::lock_guard lock(mutex_);
        --running_;
        throw;
      }
    }
  } catch (const std::system_error&) {
    // Fewer threads than asked for is fine.
  } catch (...) {
    // No destructor runs for a half-built object: stop the threads here.
    stop();
    wait();
    throw;
  }
}

ParallelFor::~ParallelFor() {
  stop();
  wait();
}

bool ParallelFor::take(std::size_t lane) {
  // Relaxed order still gives each caller its own number; with three items, a fourth call draws 3
  // and gets false.
  const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
  if (item >= end_.load(std::memory_order_acquire)) return false;
  work_(item, lane);
  return true;
}

void ParallelFor::run(std::size_t lane) {
  while (take(lane)) {
  }
  std::lock_guard lock(mutex_);
  if (--running_ == 0) done_.notify_all();
}

bool ParallelFor::help() {
  return take(0);
}

void ParallelFor::stop_after(std::size_t item) {
  std::size_t current = end_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so a lower end set by another thread is never raised.
  while (item < current && !end_.compare_exchange_weak(current, item + 1, std::memory_order_release,
                                                       std::memory_order_relaxed)) {
  }
}

void ParallelFor::stop() {
  end_.store(0, std::memory_order_release);
}

void ParallelFor::wait() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool ParallelFor::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

}  // namespace norwen
