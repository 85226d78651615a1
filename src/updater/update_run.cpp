#include "updater/update_run.h"

#include "platform/http_engine.h"
#include "platform/scratch_folder.h"
#include "release/install_layout.h"
#include "updater/chunk_reuse.h"
#include "updater/disk_room.h"
#include "updater/fetch_stage.h"
#include "updater/record_stage.h"
#include "updater/update_plan.h"

namespace norwen {

Status run_update(const UpdateRun& run) {
  auto engine = platform::HttpEngine::create(run.download_transport, run.clock);
  if (!engine) return Error(ErrorCode::network, engine.error().description);

  ProgressTracker tracker(run.app, run.pending_bytes, run.pending.size(),
                          run.options.progress_interval, run.clock);
  tracker.report("", true);

  FetchOutcome fetched;
  if (!run.pending.empty()) {
    NORWEN_TRY(check_room(run.install_dir, bytes_to_write(run.pending, run.manifest.files.size()),
                          run.options.test_free_space));
    // Temporaries live in the bookkeeping folder, where no release path
    // leads, so none can meet a file of the release.
    auto temps = platform::ScratchFolder::open(
        run.install_dir, std::filesystem::path(kBookkeepingFolder) / kTemporaryFolder);
    if (!temps) return Error(ErrorCode::disk, temps.error().description());
    const UpdatePlan plan =
        plan_update(run.manifest, run.pending, installed_chunk_finder(run.install_dir, tracker),
                    run.options.link);
    {
      FetchStage stage(run, plan, **engine, tracker, *temps);
      fetched = stage.run();
    }
    temps->remove_if_empty();
    if (fetched.first_error) return std::move(*fetched.first_error);
  }
  NORWEN_ASSIGN_OR_RETURN(const bool removed, apply_deletions(run));
  // The deletions may have taken a placed file away again; then every file
  // is looked up as it now is.
  if (removed) fetched.placed.clear();
  return record_in_index(run, fetched.placed);
}

}  // namespace norwen
