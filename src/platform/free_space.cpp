#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace norwen::platform {

Result<std::uint64_t, OsError> free_space(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  struct statvfs fs {};
  for (;;) {
    if (::statvfs(at.c_str(), &fs) == 0) break;
    // An install folder is made by the first update; its file system is the
    // one of the folder it will be made in.
    if (errno != ENOENT || !at.has_relative_path()) return os_error(errno, path.string());
    at = at.parent_path();
  }
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

}  // namespace norwen::platform
