// An advisory lock on a file, held by an open descriptor, so that two
// processes that both take it never work on the same thing at once. The
// system drops it when the process ends, however it ends.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

class FileLock {
 public:
  // Opens `path` (creating it, empty, when missing; never through a
  // symbolic link) and takes an exclusive lock on it without waiting. Fails
  // with EWOULDBLOCK when another open file holds the lock, or with the
  // error of open or flock; the context is the path.
  static Result<FileLock, OsError> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  // Released when the object goes away.
  ~FileLock() = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace norwen::platform
