/*
 * Finds an installed file whose content matches a pending one, so that it can be copied instead of
 * fetched. The returned finder fills a table from digest to paths on its first call, then tests
 * each path under the wanted digest against the index and the disk, and the first to pass wins.
 * Copies of the finder share one table.
 */
#include "updater/installed_copy.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "platform/file_beneath.h"
#include "release/install_path.h"
#include "updater/local_index.h"
#include "updater/verify_scan.h"

namespace norwen {
namespace {

// The index's entries by content, each content's in the index's order so
// that the same install always gives the same source.
struct Sources {
  bool read = false;
  ScanIndex index;
  // The paths are views into `index`, so it must stay unchanged while this map is used.
  std::unordered_map<std::string, std::vector<std::string_view>> by_content;
};

// Rounds down and clamps as index_mtime does: 1'999'999'999 ns gives 1, and a time before 1970
// gives 0.
std::uint64_t whole_seconds(std::int64_t ns) {
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

}  // namespace

CopyFinder installed_copy_finder(const std::filesystem::path& install_dir) {
  auto sources = std::make_shared<Sources>();
  return [install_dir, sources](
             const ManifestFile& file,
             const std::filesystem::path& relative) -> std::optional<CopyFromInstalled> {
    try {
      if (!sources->read) {
        // Set before the read, so a read that throws is not tried again for later files.
        sources->read = true;
        sources->index = read_scan_index(install_dir);
        for (const auto& [path, entry] : sources->index.index.files) {
          sources->by_content[to_lower_ascii(std::string(entry.sha256))].push_back(path);
        }
      }
      const auto it = sources->by_content.find(to_lower_ascii(file.sha256));
      if (it == sources->by_content.end()) return std::nullopt;
      for (const std::string_view path : it->second) {
        const IndexEntry* entry = sources->index.index.find(path);
        // With an index written at second 100, an mtime of 100 is refused: another write within
        // that second would leave the same time.
        if (entry == nullptr || entry->size != file.size ||
            entry->mtime >= sources->index.written) {
          continue;
        }
        auto source = safe_relative_path(path);
        if (!source || *source == relative) continue;
        const std::optional<platform::FileStamp> stamp =
            platform::regular_file_stamp(install_dir / *source);
        if (!stamp || stamp->size != entry->size ||
            whole_seconds(stamp->modified_ns) != entry->mtime) {
          continue;
        }
        return CopyFromInstalled{std::move(*source), *stamp, nullptr};
      }
      return std::nullopt;
    } catch (...) {
      // Only a cheaper route is lost.
      return std::nullopt;
    }
  };
}

}  // namespace norwen
