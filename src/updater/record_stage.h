// The record stage: once every file is in place, the manifest's obsolete
// files go and the local index records what was placed and the version.
#pragma once

#include "base/result.h"
#include "updater/fetch_stage.h"
#include "updater/update_run.h"

namespace norwen {

// Removes the manifest's obsolete files: regular files only, failures
// ignored. Answers whether any was removed; fails with the path rule's error.
Result<bool> apply_deletions(const UpdateRun& run);

// Records each pending file that is on disk at its manifest size, and the
// manifest's version. A file in `placed` is recorded with the time read
// from it when it was verified, which spares a look-up per file; any other
// (built from chunks, say) is looked up. Fails with the path rule's error or
// the index writer's.
Status record_in_index(const UpdateRun& run, const PlacedTimes& placed);

}  // namespace norwen
