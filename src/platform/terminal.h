// Telling whether a command-line tool's output goes to a person.
#pragma once

#include <cstdio>

namespace norwen::platform {

// True when `stream` is connected to a terminal.
bool is_terminal(std::FILE* stream);

}  // namespace norwen::platform
