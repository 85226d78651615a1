#include "platform/positioned_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norwen::platform {
namespace {

// The mode 0666, less the umask, counts only when O_CREAT is among the flags.
Result<UniqueFd, OsError> open_fd(const std::filesystem::path& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return UniqueFd(fd);
}

}  // namespace

Result<void, OsError> PositionedFile::open_for_reading(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  // Replaced only after the open succeeded, so a failure leaves the file held before in place.
  fd_ = std::move(*fd);
  (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

Result<void, OsError> PositionedFile::create(const std::filesystem::path& path) {
  auto fd = open_fd(path, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd) return std::move(fd).error();
  fd_ = std::move(*fd);
  return {};
}

Result<std::size_t, OsError> PositionedFile::read_at(std::uint64_t offset,
                                                     std::span<char> buffer) const {
  return read_fully_at(fd_.get(), offset, buffer);
}

Result<std::size_t, OsError> read_fully_at(int fd, std::uint64_t offset, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void, OsError> PositionedFile::write_at(std::uint64_t offset, std::string_view data) const {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // Data and offset advance together, so the next round continues where this one stopped.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void, OsError> PositionedFile::close() {
  if (const int error = fd_.close()) return os_error(error);
  return {};
}

Result<void, OsError> PositionedFile::keep_first(std::uint64_t size) const {
  while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

}  // namespace norwen::platform
