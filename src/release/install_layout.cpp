/*
 * Recognises the launcher's reserved names in any ASCII letter case and builds its paths by
 * joining names, without touching the disk.
 */
#include "release/install_layout.h"

#include "base/ascii.h"

namespace norwen {

bool is_bookkeeping_name(std::string_view segment) {
  return equals_ignoring_ascii_case(segment, kBookkeepingFolder);
}

bool has_part_suffix(std::string_view path) {
  // The length test comes first: for a path shorter than the suffix the subtraction would wrap and
  // substr would throw.
  return path.size() >= kPartSuffix.size() &&
         equals_ignoring_ascii_case(path.substr(path.size() - kPartSuffix.size()), kPartSuffix);
}

std::string temporary_name(std::uint64_t n) {
  std::string name = std::to_string(n);
  name += kPartSuffix;
  return name;
}

std::filesystem::path bookkeeping_path(const std::filesystem::path& install_dir) {
  return install_dir / kBookkeepingFolder;
}

std::filesystem::path index_path(const std::filesystem::path& install_dir) {
  return bookkeeping_path(install_dir) / kIndexFile;
}

// In the same folder as index_path, so the rename never crosses folders.
std::filesystem::path index_temp_path(const std::filesystem::path& install_dir) {
  return bookkeeping_path(install_dir) / kIndexTempFile;
}

std::filesystem::path temporary_folder_path(const std::filesystem::path& install_dir) {
  return bookkeeping_path(install_dir) / kTemporaryFolder;
}

}  // namespace norwen
