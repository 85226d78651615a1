/*
 * Reopens a file recorded in the listing and hands it over only if it is still the same one.
 * open_listed_fd does the opening and checking; open_listed_file wraps its descriptor in a reader.
 */
#include "listed_file.h"

#include <cerrno>
#include <string>

#include "release/install_path.h"

namespace norwen::publish {
namespace {

Error refuse(const BuildFile& file, const std::string& reason) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) + ": " + reason);
}

}  // namespace

Result<platform::InputFile> open_listed_file(const std::filesystem::path& root,
                                             const BuildFile& file) {
  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_listed_fd(root, file));
  return platform::InputFile(std::move(fd));
}

Result<platform::UniqueFd> open_listed_fd(const std::filesystem::path& root,
                                          const BuildFile& file) {
  auto opened = platform::open_beneath(root, file.real);
  // Uses the resolved path, not the manifest path: a file listed through a link would otherwise be
  // refused for that link.
  if (!opened) {
    switch (opened.error().error_number) {
      case ELOOP:
      case ENOTDIR:
        return refuse(file,
                      "it, or a folder above it, became a symbolic link while it was "
                      "being published");
      case EINVAL:
        return refuse(file, "it is no longer a regular file");
      case ENOENT:
        return refuse(file, "it was removed while it was being published");
      default:
        return refuse(file, opened.error().text());
    }
  }
  // The identity comes from the file already opened, so a later swap of the name cannot change
  // what is read.
  if (opened->identity != file.identity) {
    return refuse(file, "another file took its place while it was being published");
  }
  return std::move(opened->fd);
}

}  // namespace norwen::publish
