// File-system operations beyond std::filesystem that writing a release or an
// install folder safely needs: a rename that never replaces, and flushing a
// whole file system to disk.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"

namespace norwen::platform {

// Renames `from` to `to` unless `to` already exists. Answers true when it
// renamed, false when `to` exists (`from` is then left in place). Fails with
// "<to>: <description>".
Result<bool, OsError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

// Writes every dirty page of the file system that holds `path` to disk.
// Fails with "<path>: <description>".
Result<void, OsError> sync_file_system(const std::filesystem::path& path);

}  // namespace norwen::platform
