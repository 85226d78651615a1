#include "platform/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace norwen::platform {

Result<void, OsError> OutputFile::open(const std::filesystem::path& path) {
  (void)close();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  fd_.reset(fd);
  return {};
}

Result<void, OsError> OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, OsError> OutputFile::sync() {
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

Result<void, OsError> OutputFile::close() {
  if (const int error = fd_.close()) return os_error(error);
  return {};
}

}  // namespace norwen::platform
