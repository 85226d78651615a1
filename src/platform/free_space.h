// How much the file system under a path can still take.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"

namespace norwen::platform {

// The bytes that an unprivileged program may still write to the file system
// that holds `path`, as df's "Avail" counts them. A path not made yet is
// answered for the nearest folder above it that exists. Fails with the error
// of statvfs, the path as context.
Result<std::uint64_t, OsError> free_space(const std::filesystem::path& path);

}  // namespace norwen::platform
