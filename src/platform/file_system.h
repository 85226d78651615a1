// File-system operations that publishing needs beyond std::filesystem: a
// rename that never replaces, flushing to disk, and telling a terminal.
#pragma once

#include <cstdio>
#include <filesystem>

namespace norwen::platform {

// Renames `from` to `to` unless `to` already exists. Returns 0, EEXIST when
// `to` exists (and `from` is left in place), or the errno of the failure.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes every dirty page of the file system that holds `path` to disk.
// Returns 0 or the errno of the failure.
int sync_file_system(const std::filesystem::path& path);

// True when `stream` is connected to a terminal.
bool is_terminal(std::FILE* stream);

}  // namespace norwen::platform
