// How many cores the process may use.
#pragma once

#include <cstddef>

namespace norwen::platform {

// The cores this process may run on: those of its affinity mask (a cpuset
// or taskset narrows it), else what the system reports; at least 1. Thread
// pools sized by the system's count alone would crowd a narrowed process.
std::size_t usable_cores();

}  // namespace norwen::platform
