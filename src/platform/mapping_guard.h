// Reads of a file through its mapping that survive the file shrinking under
// them. Another program may truncate a file the launcher has mapped (an
// installed file that is a patch's base); touching a page past the file's new
// end then raises SIGBUS, which would end the process. A guarded read turns
// that fault into a failure of the read alone.
#pragma once

#include <span>

namespace norwen::platform {

// Calls `read(context)`; a SIGBUS raised on this thread at an address inside
// `range` while it runs abandons `read` where it stood and returns false
// (true when `read` returned). So `read` must own nothing that needs undoing
// when it is abandoned: no object with a destructor, no lock, no allocation
// under way; it is C code (a library call) over state that the caller throws
// away after a false. Any other SIGBUS, here or on another thread, goes to the
// handler there was before the first guarded read (the default ends the
// process; a sanitizer reports it), as if no guard existed. Under ASan,
// `allow_user_segv_handler` (on by default) must stay on and `handle_sigbus`
// must not be 2. Guards nest; each thread has its own.
bool read_guarded(std::span<const char> range, void (*read)(void* context), void* context);

}  // namespace norwen::platform
