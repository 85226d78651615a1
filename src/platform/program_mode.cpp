#include "platform/program_mode.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/file_beneath.h"

namespace norwen::platform {

Result<void, OsError> set_program_mode(const std::filesystem::path& path, bool program) {
  auto opened = open_regular_file(path);
  if (!opened) return std::move(opened).error();
  struct stat info {};
  const auto failed = [&] {
    OsError error = os_error(errno);
    error.context = path.string();
    return error;
  };
  if (::fstat(opened->fd.get(), &info) != 0) return failed();
  const auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
  const std::uint32_t wanted = program_mode(mode, program);
  if (wanted != mode && ::fchmod(opened->fd.get(), static_cast<mode_t>(wanted)) != 0) {
    return failed();
  }
  return {};
}

}  // namespace norwen::platform
