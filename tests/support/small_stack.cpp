/*
 * Lends a callable by address to a raw pthread with a chosen stack size; the join before returning
 * keeps that address valid.
 */
#include "support/small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace norwen::testing {
namespace {

void* run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes) {
  // std::thread cannot choose its stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  const int size_result = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int create_result =
      size_result == 0
          ? pthread_create(&thread, &attr, run_body, const_cast<std::function<void()>*>(&body))
          : size_result;
  // Comes before the assertion on `create_result`, which would return early and leave the
  // attributes undestroyed.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(create_result, 0) << std::strerror(create_result);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace norwen::testing
