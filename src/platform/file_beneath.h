// Reading files below a folder when what lies below it may change meanwhile:
// nothing is followed through a symbolic link, and a file is known by its
// device and inode, which a rename or a new link cannot fake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Which file a regular file is and when it last changed, to the nanosecond.
// Two equal stamps of one path tell that nothing wrote to the file between
// them: a write moves the change time, which no program can set back.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path` when its last name is a regular file itself, not a
// symbolic link to one (the folders on the way are followed); nothing when
// it is not, or cannot be stat'ed.
std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path);

// Opens `path` for reading when its last name is a regular file itself, not
// a symbolic link to one (the folders on the way are followed). Fails with
// ELOOP for a link, EINVAL for anything else that is no regular file, or
// the error of open or fstat; the context is the path.
Result<OpenedFile, OsError> open_regular_file(const std::filesystem::path& path);

// Opens (making it when missing) the folder `name` in the folder open on
// `parent` (AT_FDCWD for a path), for files only this program writes: a
// symbolic link in its place is removed and a folder made instead, so that
// nothing written below it ends up elsewhere. Fails with ENOTDIR when
// something else is there, or with the error of mkdir or open; the context
// is the name.
Result<UniqueFd, OsError> open_own_folder(int parent, const std::filesystem::path& name);

// Creates `name` in the folder open on `folder` for writing (and reading
// back): a new file, never one that was there. Whatever had the name (a
// file of an earlier run, a link, a hard link to a file elsewhere) is
// unlinked first, and the new one is made exclusively without following a
// link, so no write reaches another file. Fails with the error of unlink or
// open, without a context.
Result<UniqueFd, OsError> create_new_file(int folder, const char* name);

}  // namespace norwen::platform
