// The process's own memory.
#pragma once

#include <cstddef>

namespace norwen::platform {

// Hands the heap's free pages back to the system. Start-up (the page's
// files, the first request's TLS set-up) leaves freed blocks that malloc
// would otherwise keep resident for the life of the window.
void release_free_heap();

// Asks the system to back the whole pages of [data, data + size) with huge
// pages where it can: a large buffer filled once then faults in a few
// times instead of once per 4 KiB. Only a hint; small ranges are left alone.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace norwen::platform
