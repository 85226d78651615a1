#include "updater/pack_plan.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/ascii.h"
#include "release/manifest.h"
#include "release/pack_list.h"
#include "updater/update_plan.h"

namespace norwen {
namespace {

// What fetching the file by its own object costs, in bytes.
std::uint64_t own_cost(const PlannedFile& planned) {
  if (const auto* compressed = std::get_if<CompressedObject>(&planned.step)) {
    return compressed->size;
  }
  return planned.file.size;
}

bool fetched_whole(const PlannedFile& planned) {
  return !planned.refused && (std::holds_alternative<WholeObject>(planned.step) ||
                              std::holds_alternative<CompressedObject>(planned.step));
}

void plan_copies(UpdatePlan& plan) {
  // The first file of each content, in plan order, is fetched; it is the
  // smallest first order's first of that size, so it starts before its
  // copies.
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    PlannedFile& planned = plan.files[i];
    // Files made or copied here fetch nothing to share.
    if (planned.refused || std::holds_alternative<EmptyFile>(planned.step)) continue;
    auto [it, fresh] = first.emplace(to_lower_ascii(planned.file.sha256), i);
    if (fresh || std::holds_alternative<CopyFromInstalled>(planned.step)) continue;
    const PlannedFile& source = plan.files[it->second];
    // Two entries of one target are the same file: the fetch stage runs
    // them one after the other.
    if (source.file.size != planned.file.size || source.relative == planned.relative) continue;
    planned.step = CopyOf{it->second};
  }
}

// Plans the members of `pack` that `wanted` (member index → plan file) lists.
void plan_pack(const Manifest& manifest, std::size_t pack_index, const PackLayout& layout,
               const std::map<std::size_t, std::size_t>& wanted, const LinkModel& link,
               UpdatePlan& plan) {
  const Pack& pack = manifest.packs[pack_index];
  const auto frame_of = [&](std::size_t member) {
    const auto it = std::upper_bound(layout.frame_first.begin(), layout.frame_first.end(), member);
    return static_cast<std::size_t>(it - layout.frame_first.begin()) - 1;
  };
  const std::size_t first_frame = frame_of(wanted.begin()->first);
  const std::size_t end_frame = frame_of(wanted.rbegin()->first) + 1;
  const std::uint64_t length = layout.frame_offsets[end_frame] - layout.frame_offsets[first_frame];
  RouteCost alone;
  for (const auto& [member, file] : wanted) alone += RouteCost{1, own_cost(plan.files[file])};
  if (cheaper(alone, RouteCost{1, length}, link)) return;

  PackFetch fetch;
  fetch.pack = pack_index;
  fetch.sha256 = digest_hex(pack.sha256);
  fetch.first_frame = first_frame;
  fetch.end_frame = end_frame;
  fetch.offset = layout.frame_offsets[first_frame];
  fetch.length = length;
  fetch.whole = first_frame == 0 && end_frame == pack.frames.size();
  for (std::size_t k = first_frame; k < end_frame; ++k) {
    PackFetch::Frame frame{pack.frames[k].size, 0,
                           layout.frame_first[k + 1] - layout.frame_first[k]};
    for (std::size_t m = layout.frame_first[k]; m < layout.frame_first[k + 1]; ++m) {
      frame.decoded += layout.member_sizes[m];
      const auto it = wanted.find(m);
      fetch.members.push_back(
          {layout.member_sizes[m], it != wanted.end() ? it->second : PackFetch::kNone});
    }
    fetch.frames.push_back(frame);
  }
  const std::size_t index = plan.packs.size();
  for (const auto& [member, file] : wanted) plan.files[file].step = PackMember{index};
  plan.packs.push_back(std::move(fetch));
}

}  // namespace

void plan_packs_and_copies(const Manifest& manifest, UpdatePlan& plan, const LinkModel& link) {
  plan_copies(plan);
  if (manifest.packs.empty()) return;
  // Where each content lies in the packs.
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> members;
  for (std::size_t p = 0; p < manifest.packs.size(); ++p) {
    const Pack& pack = manifest.packs[p];
    for (std::size_t m = 0; m < pack.members.size(); ++m) {
      members.emplace(digest_hex(pack.members[m]), std::pair(p, m));
    }
  }
  std::map<std::size_t, std::map<std::size_t, std::size_t>> wanted;  // pack → member → file
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& planned = plan.files[i];
    if (!fetched_whole(planned)) continue;
    const auto it = members.find(to_lower_ascii(planned.file.sha256));
    if (it == members.end()) continue;
    wanted[it->second.first].emplace(it->second.second, i);
  }
  if (wanted.empty()) return;
  const std::vector<PackLayout> layouts = pack_layouts(manifest);
  for (const auto& [pack, files] : wanted) {
    plan_pack(manifest, pack, layouts[pack], files, link, plan);
  }
}

}  // namespace norwen
