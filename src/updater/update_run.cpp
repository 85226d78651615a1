#include "updater/update_run.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/http_engine.h"
#include "platform/scratch_folder.h"
#include "release/install_layout.h"
#include "updater/chunk_reuse.h"
#include "updater/disk_room.h"
#include "updater/fetch_stage.h"
#include "updater/installed_copy.h"
#include "updater/partial_store.h"
#include "updater/record_stage.h"
#include "updater/update_plan.h"

namespace norwen {

namespace {

// Drops the partials `plan` has no use for, and says what the others hold
// of each file's routes, for the room check.
std::vector<HeldPartials> keep_plan_partials(const UpdateRun& run, const UpdatePlan& plan,
                                             PartialStore& store, ProgressTracker& tracker) {
  std::unordered_set<std::string> wanted;
  std::vector<HeldPartials> held_by_file(plan.files.size());
  const auto held = [&](const std::string& stem) -> std::uint64_t {
    const PartialRecord* record = stem.empty() ? nullptr : store.find(stem);
    return record != nullptr ? record->held : 0;
  };
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const PlannedFile& planned = plan.files[i];
    HeldPartials& room = held_by_file[i];
    // Smaller files keep nothing (a compressed object is smaller still).
    if (planned.refused || planned.file.size < kMinPartialBytes) continue;
    // A copy from the disk goes by none; what one holds is taken back, so
    // that the copy counts its whole size when it lands.
    if (std::holds_alternative<CopyFromInstalled>(planned.step)) continue;
    auto address = run.file_address(planned.file.sha256);
    if (!address) continue;
    FilePartials stems = file_partials(planned.file, *address);
    // A build that falls back fetches the file whole.
    const bool chunked = std::holds_alternative<ChunksFromInstalled>(planned.step);
    const bool compressed = planned.file.zstd.has_value();
    if (chunked) {
      wanted.insert(stems.build);
      room.build = held(stems.build);
    }
    if (const auto* patched = std::get_if<PatchFromInstalled>(&planned.step);
        patched != nullptr && patched->patch.size >= kMinPartialBytes) {
      // The patch's own object, kept while it arrives.
      if (auto patch = run.file_address(patched->patch.sha256)) {
        const std::string stem = partial_stem(PartialKind::stream, *patch, patched->patch.size);
        wanted.insert(stem);
        room.patch = held(stem);
      }
    }
    if (compressed) {
      wanted.insert(stems.compressed);
      room.compressed = held(stems.compressed);
    } else {
      wanted.insert(stems.whole);
      room.whole = held(stems.whole);
    }
  }
  wanted.erase("");
  tracker.take_back(store.keep_only(wanted));
  return held_by_file;
}

}  // namespace

Status run_update(const UpdateRun& run) {
  auto engine = platform::HttpEngine::create(run.download_transport, run.clock);
  if (!engine) return Error(ErrorCode::network, engine.error().description);

  // What earlier attempts kept counts as done from the first event on, so
  // that the bar goes on from where it was.
  PartialStore partials;
  if (!run.pending.empty()) {
    NORWEN_ASSIGN_OR_RETURN(partials, PartialStore::read(run.install_dir));
  }
  ProgressTracker tracker(run.app, run.pending_bytes, run.pending.size(),
                          run.options.progress_interval, run.clock);
  for (const ManifestFile& file : run.pending) {
    if (!partials.is_open()) break;
    if (file.size < kMinPartialBytes) continue;
    auto address = run.file_address(file.sha256);
    if (!address) continue;
    // One partial per file counts: a build's, else the one its whole fetch
    // would use. The plan may pick another; then it is taken back.
    const FilePartials stems = file_partials(file, *address);
    const std::string& whole = file.zstd ? stems.compressed : stems.whole;
    const std::string& stem =
        !stems.build.empty() && partials.find(stems.build) != nullptr ? stems.build : whole;
    const PartialRecord* kept = stem.empty() ? nullptr : partials.find(stem);
    if (kept != nullptr && kept->shown <= file.size) {
      tracker.done_bytes += partials.count_shown(stem);
    }
  }
  tracker.report("", true);

  FetchOutcome fetched;
  if (!run.pending.empty()) {
    // The check's plan spares reading the installed files again; a new one
    // is made when the install or the release has changed since.
    ChunkFinder find_chunks =
        installed_chunk_finder(run.install_dir, tracker, run.options.test_cut_observer);
    std::optional<UpdatePlan> made;
    const bool kept =
        run.kept_plan != nullptr && kept_plan_holds(*run.kept_plan, run.manifest, run.pending,
                                                    run.install_dir, run.options.link);
    if (kept) {
      // A file whose patch fails is cut by this run, reporting to it.
      run.kept_plan->plan.find_chunks = std::move(find_chunks);
    } else {
      made = plan_update(run.manifest, run.pending, std::move(find_chunks), run.options.link,
                         installed_content_finder(run.install_dir),
                         installed_copy_finder(run.install_dir));
    }
    const UpdatePlan& plan = kept ? run.kept_plan->plan : *made;
    const std::vector<HeldPartials> held = keep_plan_partials(run, plan, partials, tracker);
    NORWEN_TRY(check_room(run.install_dir,
                          plan_bytes_to_write(plan, run.manifest.files.size(), held),
                          run.options.test_free_space));
    // Temporaries live in the bookkeeping folder, where no release path
    // leads, so none can meet a file of the release.
    auto temps = platform::ScratchFolder::open(
        run.install_dir, std::filesystem::path(kBookkeepingFolder) / kTemporaryFolder);
    if (!temps) return Error(ErrorCode::disk, temps.error().description());
    NORWEN_TRY(partials.make_folder(run.install_dir));
    {
      FetchStage stage(run, plan, **engine, tracker, *temps, &partials);
      fetched = stage.run();
    }
    temps->remove_if_empty();
    partials.prune();
    partials.remove_if_empty();
    if (fetched.first_error) return std::move(*fetched.first_error);
  }
  NORWEN_ASSIGN_OR_RETURN(const bool removed, apply_deletions(run));
  // The deletions may have taken a placed file away again; then every file
  // is looked up as it now is.
  if (removed) fetched.placed.clear();
  return record_in_index(run, fetched.placed);
}

}  // namespace norwen
