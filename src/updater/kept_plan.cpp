#include "updater/kept_plan.h"

#include <algorithm>
#include <numeric>

namespace norwen {

KeptPlan plan_and_keep(const Manifest& manifest, std::vector<ManifestFile> pending,
                       const std::filesystem::path& install_dir, const ChunkFinder& find,
                       const LinkModel& link, const ContentFinder& find_base,
                       const CopyFinder& find_copy) {
  KeptPlan kept;
  kept.install_dir = install_dir;
  kept.link = link;
  kept.chunker = manifest.chunker;
  kept.chunks = manifest.chunks;
  kept.patches = manifest.patches;
  kept.packs = manifest.packs;
  // Stamped before the read, so that a write during it shows as a change.
  const auto note = [&](const std::filesystem::path& relative) {
    kept.looked_at.emplace_back(relative, platform::regular_file_stamp(install_dir / relative));
  };
  const ChunkFinder noting = [&](const ManifestFile& file, const std::filesystem::path& relative,
                                 const ChunkerParams& params, std::span<const ChunkRef> chunks) {
    note(relative);
    return find(file, relative, params, chunks);
  };
  ContentFinder noting_base;
  if (find_base) {
    noting_base = [&](const ManifestFile& file, const std::filesystem::path& relative) {
      note(relative);
      return find_base(file, relative);
    };
  }
  CopyFinder noting_copy;
  if (find_copy) {
    noting_copy = [&](const ManifestFile& file, const std::filesystem::path& relative) {
      std::optional<CopyFromInstalled> copy = find_copy(file, relative);
      // The stamp the entry was trusted at, not a later one: a change in
      // between shows.
      if (copy) kept.looked_at.emplace_back(copy->source, copy->stamp);
      return copy;
    };
  }
  kept.plan = plan_update(manifest, std::move(pending), noting, link, noting_base, noting_copy);
  // The finders above note into this very value: none is kept past it.
  kept.plan.find_chunks = find;
  return kept;
}

bool kept_plan_holds(const KeptPlan& kept, const Manifest& manifest,
                     const std::vector<ManifestFile>& pending,
                     const std::filesystem::path& install_dir, const LinkModel& link) {
  if (kept.install_dir != install_dir || kept.link.round_trip != link.round_trip ||
      kept.link.bytes_per_second != link.bytes_per_second || kept.chunker != manifest.chunker ||
      kept.plan.files.size() != pending.size()) {
    return false;
  }
  // The plan lists the pending files smallest first, equal sizes in their
  // order.
  std::vector<std::size_t> order(pending.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return pending[a].size < pending[b].size; });
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!(kept.plan.files[i].file == pending[order[i]])) return false;
  }
  if (!(kept.chunks == manifest.chunks) || kept.patches != manifest.patches ||
      kept.packs != manifest.packs) {
    return false;
  }
  return std::all_of(kept.looked_at.begin(), kept.looked_at.end(), [&](const auto& entry) {
    return platform::regular_file_stamp(install_dir / entry.first) == entry.second;
  });
}

}  // namespace norwen
