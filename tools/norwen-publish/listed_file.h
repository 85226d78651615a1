// Reading a listed build file again, when the build folder may have changed
// since it was listed.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "build_folder.h"
#include "platform/input_file.h"

namespace norwen::publish {

// Opens `file` below the listing's `root` for reading, through no symbolic
// link, and only when it is still the file that was listed (same device and
// inode): a swapped name can never lead outside the build folder. Fails with
// `disk: cannot publish "<path>": <reason>`: a link (or a link in place of a
// folder above it), no longer a regular file (a FIFO is not waited for),
// another file than the one listed, removed, or the system's description.
Result<platform::InputFile> open_listed_file(const std::filesystem::path& root,
                                             const BuildFile& file);

// The same, for reading at chosen positions.
Result<platform::UniqueFd> open_listed_fd(const std::filesystem::path& root, const BuildFile& file);

}  // namespace norwen::publish
