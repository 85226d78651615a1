/*
 * Renames without overwriting and flushes a whole file system, each reporting failure with the
 * path concerned.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace norwen::platform {

Result<bool, OsError> rename_no_replace(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL and ENOSYS mean the flag or the call is unsupported and go on to the hard link below;
  // other errors, such as EXDEV, are final.
  if (errno != EINVAL && errno != ENOSYS) return os_error(errno, to.string());
  // File systems without RENAME_NOREPLACE: a hard link also refuses an
  // existing name, and is just as atomic.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return os_error(errno, to.string());
  }
  ::unlink(from.c_str());
  return true;
}

Result<void, OsError> sync_file_system(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A failed open skips syncfs, so errno belongs to whichever call failed.
  if (!fd.valid() || ::syncfs(fd.get()) != 0) return os_error(errno, path.string());
  return {};
}

}  // namespace norwen::platform
