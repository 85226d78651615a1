/*
 * Opens and creates files through descriptors, so that a check and the use after it concern the
 * same object even if a name is swapped in between. The two openers for reading share one pattern:
 * open without following a link or blocking, check the type with fstat, restore blocking reads,
 * then record identity and size. The two creating functions work relative to a folder descriptor,
 * so one from open_own_folder can serve as the folder for create_new_file.
 */
#include "platform/file_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // O_PATH is enough because the descriptor only serves as a base for openat. Without O_NOFOLLOW
  // here, `folder` itself may be a symbolic link; the strict rule starts below it.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_error(errno, folder.string());
  std::size_t start = 0;
  // For "a/b/c.txt" the loop opens "a", then "b" inside it, and leaves start at 4, so "c.txt"
  // remains for the final open.
  for (std::size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    const std::string name(relative.substr(start, slash - start));
    // An empty name comes from a leading or doubled slash, and ".." would climb out of the folder,
    // which O_NOFOLLOW does not prevent.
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
  // Asks the descriptor, not the name, so type, identity and size belong to the file that will be
  // read.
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

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) {
    // 2 s and 5 ns become 2'000'000'005; the cast comes first so that the product is computed in
    // 64 bits.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileStamp{identity_of(st), static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim),
                   ns(st.st_ctim)};
}

Result<OpenedFile, OsError> open_regular_file(const std::filesystem::path& path) {
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd.valid()) return os_error(errno, path.string());
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return os_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL, path.string());
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_error(errno, path.string());
  }
  // Its readers read it in order; a read-ahead hint only.
  (void)::posix_fadvise(file.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  file.identity = identity_of(st);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<UniqueFd, OsError> open_own_folder(int parent, const std::filesystem::path& name) {
  // Runs at most twice: only the first pass may remove a link and retry, so a link that keeps
  // reappearing ends in an error instead of an endless loop.
  for (int tries = 0;; ++tries) {
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return os_error(errno, name.string());
    }
    UniqueFd folder(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) return folder;
    // Saved now because the fstatat below may overwrite errno, and the caller should get the
    // reason the open failed.
    const int error = errno;
    struct stat st {};
    if (tries == 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // Unlinking a link leaves what it leads to alone.
      if (::unlinkat(parent, name.c_str(), 0) != 0) return os_error(errno, name.string());
      continue;
    }
    return os_error(error, name.string());
  }
}

Result<UniqueFd, OsError> create_new_file(int folder, const char* name) {
  // A missing name is fine. With flags 0 a directory is not removed, so one in the way ends the
  // call with an error.
  if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return os_error(errno);
  int fd = -1;
  do {
    // If something takes the name again after the unlink, O_EXCL makes this fail with EEXIST
    // rather than open it.
    fd = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

}  // namespace norwen::platform
