#include "platform/file_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace norwen::platform {

FolderHandle::FolderHandle(const std::filesystem::path& folder)
    : fd_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

FolderHandle::FolderHandle(const FolderHandle& parent, const std::filesystem::path& relative)
    : fd_(parent.fd_.valid() ? ::openat(parent.fd_.get(), relative.empty() ? "." : relative.c_str(),
                                        O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : -1) {}

std::optional<std::vector<FolderHandle::Listed>> FolderHandle::list(
    const std::filesystem::path& relative) const {
  if (!fd_.valid()) return std::nullopt;
  // A handle opened with O_PATH cannot be read: the listing opens its own.
  const int fd = ::openat(fd_.get(), relative.empty() ? "." : relative.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    UniqueFd owner(fd);
    return std::nullopt;
  }
  std::vector<Listed> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(Listed{std::string(name), entry->d_type == DT_DIR});
  }
  return names;
}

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
