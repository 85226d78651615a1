// The one door from other threads to the GTK main loop: closures posted here
// run on the main thread, in the order they were posted.
#pragma once

#include <functional>

namespace norwen::shell {

// Safe to call from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace norwen::shell
