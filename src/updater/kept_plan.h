// The plan a check makes to tell the player what an update would fetch,
// kept for that update with what it was made against: the update takes it
// instead of cutting the installed files a second time, and plans afresh
// when any of that has changed since.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_beneath.h"
#include "release/chunk_list.h"
#include "release/manifest.h"
#include "updater/patch_step.h"
#include "updater/route_cost.h"
#include "updater/update_plan.h"

namespace norwen {

struct KeptPlan {
  UpdatePlan plan;
  std::filesystem::path install_dir;
  LinkModel link;
  std::optional<ChunkerSpec> chunker;
  // The lists the plan's steps view, held for as long as the plan is.
  ChunkLists chunks;
  std::vector<FilePatch> patches;
  std::vector<Pack> packs;  // whose frames the plan's pack requests name
  // Each installed file the plan read (to cut it, or to learn its content
  // for a patch), by its path below the install folder, as it was just
  // before: its stamp, or nothing when there was no regular file.
  std::vector<std::pair<std::filesystem::path, std::optional<platform::FileStamp>>> looked_at;
};

// plan_update(manifest, pending, find, link, find_base, find_copy), with
// what it was made against; a copy's source is noted with the stamp its
// finder trusted it at. The plan's own finder (UpdatePlan::find_chunks) is
// `find`; the run that takes the plan puts its own there.
KeptPlan plan_and_keep(const Manifest& manifest, std::vector<ManifestFile> pending,
                       const std::filesystem::path& install_dir, const ChunkFinder& find,
                       const LinkModel& link, const ContentFinder& find_base,
                       const CopyFinder& find_copy = {});

// Whether `kept` may stand in for a plan of `pending` against `manifest` in
// `install_dir` on `link`, made now: it was made for the same files (in
// plan_update's order) in the same folder on the same link, against the
// same chunker, chunk lists, patches and packs, and every installed file it read is
// still as it was (the same file, size, write and change times), a copy's
// source included. Only cheaper routes are at stake: a build from chunks
// checks every byte it copies, a patch every byte it makes, and a copy
// every byte it copies, against the manifest all the same, and falls back
// when they do not match.
bool kept_plan_holds(const KeptPlan& kept, const Manifest& manifest,
                     const std::vector<ManifestFile>& pending,
                     const std::filesystem::path& install_dir, const LinkModel& link);

}  // namespace norwen
