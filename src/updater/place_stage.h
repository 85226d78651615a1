// The place stage: a file fetched or built in its temporary is checked
// against the manifest, size and SHA-256, and renamed into place. Whole
// downloads and files built from chunks end here alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/scratch_folder.h"
#include "release/manifest.h"
#include "updater/progress.h"

namespace norwen {

// Fails with "corrupt: <path> failed verification" unless `written` is the
// file's size and `digest` its SHA-256 (letter case aside); gives a file
// marked executable its execute bits (ScratchFolder::make_executable),
// failing with "disk: <path>: <description>"; then renames
// the temporary `temp_name` of `temps` onto `target`, replacing what is
// there (a link there is replaced itself), and fails with "in_use: <path>:
// <description>" when that rename fails.
Status place_file(const platform::ScratchFolder& temps, const std::string& temp_name,
                  const std::filesystem::path& target, const ManifestFile& file,
                  std::uint64_t written, std::string_view digest);

// A copy in its temporary, not yet placed: what place_file() checks, and
// the copy's index time when it could be read.
struct CopiedFile {
  std::uint64_t written = 0;
  std::string digest;
  std::optional<std::uint64_t> mtime;
};

// Copies the regular file `source` (not a link at its name) into the new
// temporary `temp_name` through SHA-256, counting its bytes in `tracker`
// when there is one. Fails with "corrupt: <path> failed verification" as
// soon as the source holds more than `file`'s size, or with "disk: <path>:
// <description>" when it cannot be read or the temporary written; the
// temporary is removed and the bytes taken back then.
Result<CopiedFile> copy_to_temporary(const platform::ScratchFolder& temps,
                                     const std::string& temp_name,
                                     const std::filesystem::path& source, const ManifestFile& file,
                                     ProgressTracker* tracker);

// Copies the placed file `source`, which holds `file`'s content, into the
// temporary `temp_name` through SHA-256, counting its bytes in `tracker`,
// and places it as place_file() does; `mtime` gets the copy's index time.
// Fails as copy_to_temporary() and place_file() do; the temporary is
// removed and its bytes taken back then.
Status place_copy(const platform::ScratchFolder& temps, const std::string& temp_name,
                  const std::filesystem::path& source, const std::filesystem::path& target,
                  const ManifestFile& file, ProgressTracker& tracker,
                  std::optional<std::uint64_t>& mtime);

// Places `file`, which is empty, from a new empty temporary `temp_name`,
// as place_file() does, with no request; `mtime` gets its index time.
// Fails as place_file() does, or with "disk: <path>: <description>" when
// the temporary cannot be made.
Status place_empty(const platform::ScratchFolder& temps, const std::string& temp_name,
                   const std::filesystem::path& target, const ManifestFile& file,
                   std::optional<std::uint64_t>& mtime);

// "disk: File name too long" for a target whose own name no file system we
// run on takes: it cannot be placed, and fails where its temporary is made,
// as a temporary beside it would.
std::optional<Error> unplaceable(const std::filesystem::path& target);

}  // namespace norwen
