#include "platform/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/file_beneath.h"

namespace norwen::platform {

Result<ScratchFolder, OsError> ScratchFolder::open(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return os_error(ec.value(), base.string());
  ScratchFolder folder;
  UniqueFd at(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return os_error(errno, base.string());
  for (const std::filesystem::path& name : relative) {
    auto next = open_own_folder(at.get(), name);
    if (!next) return std::move(next).error();
    folder.parent_ = std::move(at);
    folder.name_ = name.string();
    at = std::move(*next);
  }
  // Listed through a descriptor of its own, which closedir closes.
  const int listing = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return os_error(errno, folder.name_);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listing);
    return os_error(error, folder.name_);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno == EISDIR) {
      (void)::unlinkat(at.get(), name.c_str(), AT_REMOVEDIR);
    }
  }
  folder.fd_ = std::move(at);
  return folder;
}

Result<UniqueFd, OsError> ScratchFolder::create(const std::string& name) const {
  return create_new_file(fd_.get(), name.c_str());
}

void ScratchFolder::remove(const std::string& name) const noexcept {
  (void)::unlinkat(fd_.get(), name.c_str(), 0);
}

Result<void, OsError> ScratchFolder::move_out(const std::string& name,
                                              const std::filesystem::path& target) const {
  if (::renameat(fd_.get(), name.c_str(), AT_FDCWD, target.c_str()) != 0) return os_error(errno);
  return {};
}

void ScratchFolder::remove_if_empty() noexcept {
  if (!fd_.valid() || !parent_.valid()) return;
  fd_.reset();
  (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
}

}  // namespace norwen::platform
