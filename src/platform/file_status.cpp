/*
 * Turns stat results into FileStatus and lists folders, working from open descriptors. A
 * FolderHandle keeps one descriptor, and its stat calls resolve names against it; an invalid one
 * makes them return nullopt. Only list() needs a readable descriptor, which is why the two
 * constructors open the folder differently.
 */
#include "platform/file_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace norwen::platform {

// O_PATH asks for no read permission on the folder, but such a descriptor cannot be read, so
// list() on this handle gives nullopt.
FolderHandle::FolderHandle(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

namespace {

int open_folder(int parent, const char* relative) {
  // openat fails with ENOENT on an empty path, so "." stands for the parent itself.
  const char* name = *relative == '\0' ? "." : relative;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be searched but not read still serves for stats.
  return fd >= 0 || errno != EACCES ? fd : ::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

FileStatus status_of(const struct stat& st) {
  FileStatus status;
  status.regular = S_ISREG(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is the time rounded down.
  status.mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  // The mask drops the file type bits: 0100644 becomes 0644.
  status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return status;
}

}  // namespace

std::optional<FileStatus> descriptor_status(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return status_of(st);
}

FolderHandle::FolderHandle(const FolderHandle& parent, const std::filesystem::path& relative)
    : fd_(parent.fd_.valid() ? open_folder(parent.fd_.get(), relative.c_str()) : -1) {}

std::optional<std::vector<FolderHandle::Listed>> FolderHandle::list() const {
  // The read position belongs to the open descriptor and stays at the end after a listing, so it
  // is rewound for each call.
  if (!fd_.valid() || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return std::nullopt;
  std::vector<Listed> names;
  alignas(dirent64) char buffer[32 << 10];
  for (;;) {
    const ssize_t got = ::getdents64(fd_.get(), buffer, sizeof buffer);
    // An error partway discards the names gathered so far, so a partial listing is never returned.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length, so d_reclen leads to the next one; advancing before the name check
      // keeps `continue` from looping on the same entry.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(Listed{std::string(name), entry->d_type == DT_DIR});
    }
  }
  return names;
}

std::optional<FileStatus> FolderHandle::stat(const std::filesystem::path& relative) const {
  return stat(relative.c_str());
}

std::optional<FileStatus> FolderHandle::stat(const char* name) const {
  struct stat st {};
  if (!fd_.valid() || ::fstatat(fd_.get(), name, &st, 0) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<FileStatus> FolderHandle::stat_entry(const std::filesystem::path& relative) const {
  return stat_entry(relative.c_str());
}

std::optional<FileStatus> FolderHandle::stat_entry(const char* name) const {
  struct stat st {};
  if (!fd_.valid() || ::fstatat(fd_.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return status_of(st);
}

}  // namespace norwen::platform
