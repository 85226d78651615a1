/*
 * Reaches a folder one name at a time and keeps descriptors of it and of its parent, so that later
 * calls look names up from these and not along the full path. Opening either empties the folder or
 * keeps what it holds. Files are then made in it, filled, and renamed within it or moved out.
 * remove_if_empty() belongs at the end, since it gives up the folder's descriptor.
 */
#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/file_beneath.h"

namespace norwen::platform {

Result<ScratchFolder, OsError> ScratchFolder::open(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative) {
  return open_folder(base, relative, true);
}

Result<ScratchFolder, OsError> ScratchFolder::open_kept(const std::filesystem::path& base,
                                                        const std::filesystem::path& relative) {
  return open_folder(base, relative, false);
}

Result<ScratchFolder, OsError> ScratchFolder::open_folder(const std::filesystem::path& base,
                                                          const std::filesystem::path& relative,
                                                          bool clear) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return os_error(ec.value(), base.string());
  ScratchFolder folder;
  UniqueFd at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return os_error(errno, base.string());
  // For "a/b" the first pass opens a from base and the second opens b from a, which leaves a in
  // parent_ and "b" in name_. An empty path skips the loop: fd_ is then base itself and parent_
  // holds nothing.
  for (const std::filesystem::path& name : relative) {
    auto next = open_own_folder(at.get(), name);
    if (!next) return std::move(next).error();
    folder.parent_ = std::move(at);
    folder.name_ = name.string();
    at = std::move(*next);
  }
  folder.fd_ = std::move(at);
  if (!clear) return folder;
  // The list is complete before the first removal, so the folder does not change while readdir
  // goes through it.
  auto names = folder.names();
  if (!names) return os_error(names.error().error_number, folder.name_);
  for (const std::string& name : *names) {
    // Linux answers EISDIR when asked to unlink a folder, which needs AT_REMOVEDIR instead.
    if (::unlinkat(folder.fd_.get(), name.c_str(), 0) != 0 && errno == EISDIR) {
      (void)::unlinkat(folder.fd_.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
  return folder;
}

Result<std::vector<std::string>, OsError> ScratchFolder::names() const {
  // Listed through a descriptor of its own, which closedir closes.
  const int listing = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return os_error(errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno. A failed fdopendir leaves the descriptor to
    // be closed here.
    const int error = errno;
    ::close(listing);
    return os_error(error);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<UniqueFd, OsError> ScratchFolder::open_existing(const std::string& name) const {
  int fd = -1;
  do {
    // O_NONBLOCK keeps the open from waiting on something that is no regular file; it is taken off
    // again once the checks have passed. These use fstat on the descriptor, so they describe the
    // file that is returned even if the name changes meanwhile.
    fd = ::openat(fd_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return os_error(EINVAL);
  // A second name could lead a write to a file outside this folder.
  if (info.st_nlink != 1) return os_error(EMLINK);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return file;
}

Result<std::uint64_t, OsError> ScratchFolder::size_of(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string, OsError> ScratchFolder::read_text(const std::string& name,
                                                      std::size_t limit) const {
  NORWEN_ASSIGN_OR_RETURN(UniqueFd file, open_existing(name));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return text;
    // Checked before appending, so text never outgrows the limit. With a limit of 5000, reads of
    // 4096 and 904 bytes pass, while 4096 and 905 fail.
    if (text.size() + static_cast<std::size_t>(n) > limit) return os_error(EFBIG);
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void, OsError> ScratchFolder::write_text(const std::string& name,
                                                std::string_view text) const {
  const std::string temp = name + ".tmp";
  NORWEN_ASSIGN_OR_RETURN(UniqueFd file, create_new_file(fd_.get(), temp.c_str()));
  const auto failed = [&](int error) {
    (void)::unlinkat(fd_.get(), temp.c_str(), 0);
    return os_error(error);
  };
  while (!text.empty()) {
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed before the rename because some file systems report a failed write only here, and the
  // old file must still be in place then.
  if (const int error = file.close()) return failed(error);
  if (::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) return failed(errno);
  return {};
}

Result<UniqueFd, OsError> ScratchFolder::create(const std::string& name) const {
  return create_new_file(fd_.get(), name.c_str());
}

void ScratchFolder::remove(const std::string& name) const noexcept {
  (void)::unlinkat(fd_.get(), name.c_str(), 0);
}

Result<void, OsError> ScratchFolder::make_executable(const std::string& name) const {
  struct stat info {};
  if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  const mode_t mode = info.st_mode & 07777;
  // Shifting the read bits right by two lands them on the execute bits: 0640 gives 0440, then
  // 0110, and so 0750.
  const mode_t wanted = mode | ((mode & 0444) >> 2);
  if (wanted == mode) return {};
  // The temporaries are made here, never through a link, so the name is
  // the file that was written.
  if (::fchmodat(fd_.get(), name.c_str(), wanted, 0) != 0) return os_error(errno);
  return {};
}

Result<void, OsError> ScratchFolder::move_out(const std::string& name,
                                              const std::filesystem::path& target) const {
  // A relative target counts from the working directory, not from this folder. Rename cannot cross
  // file systems and fails with EXDEV there.
  if (::renameat(fd_.get(), name.c_str(), AT_FDCWD, target.c_str()) != 0) return os_error(errno);
  return {};
}

void ScratchFolder::remove_if_empty() noexcept {
  // Without a parent there is nothing to remove the name from, so a base opened with an empty path
  // stays. A second call also ends here, because the first one reset fd_.
  if (!fd_.valid() || !parent_.valid()) return;
  fd_.reset();
  (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace norwen::platform
