/*
 * Tests a stdio stream by asking isatty about its descriptor.
 */
#include "platform/terminal.h"

#include <stdio.h>
#include <unistd.h>

namespace norwen::platform {

bool is_terminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

}  // namespace norwen::platform
