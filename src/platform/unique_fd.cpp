#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace norwen::platform {

void UniqueFd::reset(int fd) {
  (void)close();
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  // After EINTR Linux has already released the descriptor; closing it again
  // could close a file opened meanwhile by another thread.
  return rc == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace norwen::platform
