#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace norwen::platform {

Result<FileLock, OsError> FileLock::try_lock(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return os_error(errno, path.string());
  // flock locks belong to the open file, not the process, so a second
  // FileLock in this same process is refused as well.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return os_error(errno, path.string());
  }
  return FileLock(std::move(fd));
}

}  // namespace norwen::platform
