#include "updater/record_stage.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ascii.h"
#include "platform/file_status.h"
#include "release/install_path.h"
#include "updater/local_index.h"
#include "updater/verify_scan.h"

namespace norwen {

namespace fs = std::filesystem;

Result<bool> apply_deletions(const UpdateRun& run) {
  bool removed = false;
  for (const std::string& path : run.manifest.obsolete) {
    NORWEN_ASSIGN_OR_RETURN(const fs::path rel, safe_relative_path(path));
    std::error_code ec;
    const fs::path full = run.install_dir / rel;
    if (fs::is_regular_file(full, ec) && fs::remove(full, ec)) removed = true;
  }
  return removed;
}

Status record_in_index(const UpdateRun& run, const PlacedTimes& placed) {
  // Without the entries it could not vouch for (see read_scan_index).
  LocalIndex index = read_scan_index(run.install_dir).index;
  const platform::FolderHandle install(run.install_dir);
  // A release may spell one target several ways ("a/b", "a//b"). When the
  // spellings disagree on the digest, the file holds whichever download came
  // last, and index times are too coarse to tell a rewrite within the same
  // second; so no spelling whose digest differs from another written to the
  // same target is vouched for, not even one that was not pending.
  // Keyed by the checked relative path's text, which has one spelling per
  // target.
  std::unordered_map<std::string, std::string> written;  // target, digest; empty when contested
  std::unordered_map<std::string_view, std::size_t> pending_paths;  // position in targets
  std::vector<fs::path> targets;
  written.reserve(run.pending.size());
  pending_paths.reserve(run.pending.size());
  targets.reserve(run.pending.size());
  for (const ManifestFile& file : run.pending) {
    NORWEN_ASSIGN_OR_RETURN(fs::path rel, safe_relative_path(file.path));
    const std::string digest = to_lower_ascii(file.sha256);
    auto [it, fresh] = written.emplace(rel.native(), digest);
    if (!fresh && it->second != digest) it->second.clear();
    pending_paths.emplace(file.path, targets.size());
    targets.push_back(std::move(rel));
  }
  for (const ManifestFileView file : run.manifest.files) {
    // A pending path's target is known already.
    std::optional<fs::path> checked;
    const fs::path* rel = nullptr;
    if (auto p = pending_paths.find(file.path); p != pending_paths.end()) {
      rel = &targets[p->second];
    } else if (auto r = safe_relative_path(file.path)) {
      rel = &checked.emplace(std::move(*r));
    } else {
      continue;
    }
    auto it = written.find(rel->native());
    if (it != written.end() && it->second != to_lower_ascii(std::string(file.sha256))) {
      index.files.erase(file.path);
    }
  }
  for (std::size_t i = 0; i < run.pending.size(); ++i) {
    const ManifestFile& file = run.pending[i];
    if (written.at(targets[i].native()).empty()) continue;
    std::optional<std::uint64_t> mtime;
    if (auto it = placed.find((run.install_dir / targets[i]).native()); it != placed.end()) {
      mtime = it->second;
    } else {
      mtime = indexable_mtime(install, targets[i], file.size);
    }
    if (mtime) {
      index.insert(file.path, IndexEntry{file.size, *mtime, to_lower_ascii(file.sha256)});
    }
  }
  index.version = run.manifest.version;
  return write_local_index(run.install_dir, index);
}

}  // namespace norwen
