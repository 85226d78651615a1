// The process's own heap.
#pragma once

namespace norwen::platform {

// Hands the heap's free pages back to the system. Start-up (the page's
// files, the first request's TLS set-up) leaves freed blocks that malloc
// would otherwise keep resident for the life of the window.
void release_free_heap();

}  // namespace norwen::platform
