// Runs code on a thread with a small stack, so that a reader which recurses
// over its input crashes the test instead of passing on a roomy main stack.
#pragma once

#include <cstddef>
#include <functional>

namespace norwen::testing {

// Runs `body` on a new thread whose stack is `stack_bytes` long and waits
// for it. Fails the current test when the thread cannot be started.
void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = 256 * 1024);

}  // namespace norwen::testing
