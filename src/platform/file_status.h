// File metadata in one system call, for walks that touch every file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace norwen::platform {

struct FileStatus {
  bool regular = false;              // a regular file, after following links
  std::uint64_t size = 0;            // length in bytes
  std::chrono::sys_seconds mtime{};  // last write, rounded down to whole seconds
  std::uint32_t mode = 0;            // permission bits (07777); 0 where there are none
};

// The metadata of the file open on `fd`, read with fstat. Nothing when it
// fails, with errno telling why.
std::optional<FileStatus> descriptor_status(int fd);

// A folder held open so that many files below it can be examined by relative
// path, without resolving the folder's own path again for each of them, and
// so that the names in it can be listed.
class FolderHandle {
 public:
  // Never fails: when `folder` cannot be opened, stat() finds nothing in it.
  explicit FolderHandle(const std::filesystem::path& folder);
  // The folder `relative` inside `parent` (`parent` itself when empty),
  // opened so that it can also be listed when permissions allow.
  FolderHandle(const FolderHandle& parent, const std::filesystem::path& relative);
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // The metadata of what `relative` names inside the folder, following
  // symbolic links, read with a single stat. Nothing when it cannot be read
  // (missing, access denied, a dangling link, ...).
  std::optional<FileStatus> stat(const std::filesystem::path& relative) const;
  // The same for a NUL-terminated relative path, a single name for example.
  std::optional<FileStatus> stat(const char* relative) const;
  // The same without following a symbolic link at the last name: a link
  // there is no regular file, whatever it leads to.
  std::optional<FileStatus> stat_entry(const std::filesystem::path& relative) const;
  std::optional<FileStatus> stat_entry(const char* relative) const;

  // One name in a folder, as the listing tells it.
  struct Listed {
    std::string name;
    bool folder = false;  // a folder itself; a link to one is not
  };
  // The names in the folder, "." and ".." left out, in no set order.
  // Nothing when it cannot be read. Not from two threads at once.
  std::optional<std::vector<Listed>> list() const;

 private:
  UniqueFd fd_;
};

}  // namespace norwen::platform
