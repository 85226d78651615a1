// Reading files below a folder when what lies below it may change meanwhile:
// nothing is followed through a symbolic link, and a file is known by its
// device and inode, which a rename or a new link cannot fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

// Which file an entry is, whatever name it is reached by.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, after following symbolic links. Fails
// with the error of stat; the context is the path.
Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path);

// A regular file opened for reading, with what it was when opened.
struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
  std::uint64_t size = 0;
};

// Opens `relative`, a "/"-separated path of plain names, below the folder
// `folder`: every folder on the way and the file itself are opened relative
// to the one before, none of them through a symbolic link, so nothing
// outside `folder` can be reached however the names below it are swapped.
// Fails, with `relative` as the context, with ELOOP or ENOTDIR when a name on
// the way is a symbolic link, with EINVAL when the file is no regular file
// (a FIFO is not waited for), or with the error of open or fstat.
Result<OpenedFile, OsError> open_beneath(const std::filesystem::path& folder,
                                         std::string_view relative);

}  // namespace norwen::platform
