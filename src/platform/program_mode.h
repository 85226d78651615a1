// Whether a file's permission bits make it a program, and mending them in
// place: a program has an execute bit wherever it has a read bit, any other
// file none.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"

namespace norwen::platform {

// The bits `mode` should have for a file that is (`program`) or is not a
// program: 0644 becomes 0755 and 0755 stays; 0755 becomes 0644 and 0644
// stays.
constexpr std::uint32_t program_mode(std::uint32_t mode, bool program) {
  return program ? mode | ((mode & 0444) >> 2) : mode & ~std::uint32_t{0111};
}

// Gives the regular file `path` the bits program_mode() says, opened
// without following a link at its name, so that a link put there changes
// nothing elsewhere. Fails with the error of open, fstat or fchmod, with
// the path as the context; ELOOP or EINVAL when no regular file is there.
Result<void, OsError> set_program_mode(const std::filesystem::path& path, bool program);

}  // namespace norwen::platform
