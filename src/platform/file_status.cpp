#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace norwen::platform {

FolderHandle::FolderHandle(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

std::optional<FileStatus> FolderHandle::stat(const std::filesystem::path& relative) const {
  struct stat st {};
  if (!fd_.valid() || ::fstatat(fd_.get(), relative.c_str(), &st, 0) != 0) return std::nullopt;
  FileStatus status;
  status.regular = S_ISREG(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // tv_nsec is never negative, so tv_sec is the time rounded down.
  status.mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  return status;
}

}  // namespace norwen::platform
