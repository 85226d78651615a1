#include "platform/private_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace norwen::platform {
namespace {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

}  // namespace

Result<void, OsError> create_private_file(const std::filesystem::path& path,
                                          std::string_view data) {
  // Refused early, so that no secret is written for nothing. A link, even
  // one that leads nowhere, is something there.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return os_error(EEXIST, path.string());
  if (errno != ENOENT) return os_error(errno, path.string());
  // mkstemp creates the file with mode 0600 and O_EXCL.
  std::string temp = path.string() + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return os_error(errno, path.string());
  int rc = write_all(fd.get(), data);
  if (rc == 0 && ::fsync(fd.get()) != 0) rc = errno;
  if (const int closed = fd.close(); rc == 0) rc = closed;
  if (rc == 0) {
    auto renamed = rename_no_replace(temp, path);
    rc = !renamed ? renamed.error().error_number : *renamed ? 0 : EEXIST;
  }
  // After a successful rename the temporary name is gone already.
  if (rc != 0) ::unlink(temp.c_str());
  if (rc != 0) return os_error(rc, path.string());
  return {};
}

}  // namespace norwen::platform
