#include "updater/update_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/saturating_add.h"
#include "release/install_path.h"

namespace norwen {

RouteCost ChunksFromInstalled::cost() const {
  std::set<std::pair<Sha256Bytes, std::uint64_t>> fetched;
  RouteCost cost;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (found.offsets[i] != InstalledChunks::kMissing) continue;
    if (fetched.emplace(chunks[i].sha256, chunks[i].size).second) {
      cost += RouteCost{1, form(i) != 0 ? form(i) : chunks[i].size};
    }
  }
  return cost;
}

std::uint64_t ChunksFromInstalled::fetched_bytes() const {
  return cost().bytes;
}

std::uint64_t UpdatePlan::bytes_to_fetch() const {
  std::uint64_t bytes = 0;
  for (const PlannedFile& planned : files) {
    if (planned.refused) continue;
    if (const auto* chunked = std::get_if<ChunksFromInstalled>(&planned.step)) {
      bytes = saturating_add(bytes, chunked->fetched_bytes());
    } else if (const auto* patched = std::get_if<PatchFromInstalled>(&planned.step)) {
      bytes = saturating_add(bytes, patched->patch.size);
    } else if (const auto* compressed = std::get_if<CompressedObject>(&planned.step)) {
      bytes = saturating_add(bytes, compressed->size);
    } else if (std::holds_alternative<PackMember>(planned.step) ||
               std::holds_alternative<CopyOf>(planned.step) ||
               std::holds_alternative<EmptyFile>(planned.step) ||
               std::holds_alternative<CopyFromInstalled>(planned.step)) {
      continue;
    } else {
      bytes = saturating_add(bytes, planned.file.size);
    }
  }
  for (const PackFetch& fetch : packs) bytes = saturating_add(bytes, fetch.length);
  return bytes;
}

bool CopyFromInstalled::operator==(const CopyFromInstalled& other) const {
  const bool same_fallback =
      otherwise == other.otherwise ||
      (otherwise && other.otherwise && otherwise->step == other.otherwise->step);
  return source == other.source && stamp == other.stamp && same_fallback;
}

bool is_empty_content(const ManifestFile& file) {
  static constexpr std::string_view kNoBytes =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  return file.size == 0 && equals_ignoring_ascii_case(file.sha256, kNoBytes);
}

FileStep whole_step(const ManifestFile& file) {
  if (file.zstd) return CompressedObject{*file.zstd};
  return WholeObject{};
}

RouteCost whole_cost(const ManifestFile& file) {
  return RouteCost{1, file.zstd.value_or(file.size)};
}

UpdatePlan plan_update(const Manifest& manifest, std::vector<ManifestFile> pending,
                       const ChunkFinder& find, const LinkModel& link,
                       const ContentFinder& find_base, const CopyFinder& find_copy) {
  std::stable_sort(pending.begin(), pending.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.size < b.size; });

  // A list belongs to the entry of that path and digest; two entries that
  // agree on both describe the same bytes.
  std::optional<ChunkerParams> params;
  if (manifest.chunker) params = supported_chunker(*manifest.chunker);
  std::map<std::pair<std::string, std::string>, FileChunks> lists;
  if (params) {
    for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
      const FileChunks list = manifest.chunks[i];
      const ManifestFileView entry = manifest.files[list.file];
      lists.emplace(std::pair(std::string(entry.path), to_lower_ascii(std::string(entry.sha256))),
                    list);
    }
  }

  const PatchesByTarget patches(manifest);
  UpdatePlan plan;
  plan.find_chunks = find;
  plan.files.reserve(pending.size());
  for (ManifestFile& file : pending) {
    PlannedFile& planned = plan.files.emplace_back();
    auto rel = safe_relative_path(file.path);
    if (rel) {
      planned.relative = std::move(*rel);
    } else {
      planned.refused = std::move(rel).error();
    }
    planned.file = std::move(file);
    planned.step = whole_step(planned.file);
    if (planned.refused) continue;
    if (is_empty_content(planned.file)) {
      planned.step = EmptyFile{};
      continue;
    }
    // The route over the network first: it is the copy's fallback.
    const auto network_route = [&]() -> FileStep {
      const auto it =
          lists.empty()
              ? lists.end()
              : lists.find(std::pair(planned.file.path, to_lower_ascii(planned.file.sha256)));
      const bool listed = it != lists.end() && it->second.digests_well_formed;
      if (auto patched = installed_patch(patches, planned.file, planned.relative, find_base);
          patched && cheaper(patched->cost(), whole_cost(planned.file), link)) {
        if (listed) {
          patched->chunks = it->second.chunks;
          patched->params = params;
        }
        return std::move(*patched);
      }
      if (!listed) return whole_step(planned.file);
      std::optional<InstalledChunks> found =
          find(planned.file, planned.relative, *params, it->second.chunks);
      if (found && found->reused_bytes > 0) {
        const FileChunks& list = it->second;
        ChunksFromInstalled build{list.chunks, std::move(*found),
                                  list.forms.size() == list.chunks.size()
                                      ? list.forms
                                      : std::span<const std::uint64_t>()};
        // Reused bytes are free, but each fetched chunk is a round trip: a
        // compressed whole object often beats many raw chunks.
        if (cheaper(build.cost(), whole_cost(planned.file), link)) return build;
      }
      return whole_step(planned.file);
    };
    planned.step = network_route();
    if (find_copy && planned.file.size > 0) {
      if (auto copy = find_copy(planned.file, planned.relative)) {
        copy->otherwise =
            std::make_shared<const FallbackRoute>(FallbackRoute{std::move(planned.step)});
        planned.step = std::move(*copy);
      }
    }
  }
  plan_packs_and_copies(manifest, plan, link);
  return plan;
}

}  // namespace norwen
