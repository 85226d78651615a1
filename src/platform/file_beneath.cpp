#include "platform/file_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace norwen::platform {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

Result<FileIdentity, OsError> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno, path.string());
  return identity_of(st);
}

Result<OpenedFile, OsError> open_beneath(const std::filesystem::path& folder,
                                         std::string_view relative) {
  const std::string context(relative);
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_error(errno, folder.string());
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    const std::string name(relative.substr(start, slash - start));
    if (name.empty() || name == "." || name == "..") return os_error(EINVAL, context);
    // O_NOFOLLOW with O_PATH opens a link itself, which O_DIRECTORY then
    // refuses: a folder swapped for a link ends here with ENOTDIR.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return os_error(errno, context);
    dir = std::move(next);
  }
  const std::string name(relative.substr(start));
  if (name.empty() || name == "." || name == "..") return os_error(EINVAL, context);
  // O_NONBLOCK so that a FIFO put in the file's place does not hold the
  // open until a writer comes; it changes nothing for a regular file.
  OpenedFile file;
  file.fd.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd.valid()) return os_error(errno, context);
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return os_error(errno, context);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL, context);
  // Reads from here on wait for data as usual.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(errno, context);
  }
  file.identity = identity_of(st);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

}  // namespace norwen::platform
