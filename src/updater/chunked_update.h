// The chunked part of an update run: pending files that carry a chunk list
// are built from the chunks their installed older versions already hold, and
// only the missing chunks are downloaded.
#pragma once

#include <vector>

#include "platform/http_engine.h"
#include "release/manifest.h"
#include "updater/progress.h"
#include "updater/update_run.h"

namespace norwen {

// Builds each of `files` (in order) that has a chunk list in the run's
// manifest and an installed file at its path to reuse: in its temporary file,
// chunk by chunk in order, copying the chunks the installed file holds and
// downloading the others (up to eight requests in flight, each chunk checked
// against its own size and digest as it lands), then checks the whole file's
// size and SHA-256 against the manifest and renames it into place, as a whole
// download would. Bytes copied from the disk and bytes received count as
// done as they are written, and a finished file counts as a file done.
//
// Any failure of a file's build (a chunk that cannot be fetched or fails its
// digest, a read or write error, a file that fails verification, the rename)
// takes its bytes back, removes its temporary file and leaves it to the
// whole-file download. Answers the files left for that, in their order: those
// without a chunk list or an installed file that shares a chunk, and those
// whose build failed. Never fails.
std::vector<ManifestFile> update_from_chunks(const UpdateRun& run, platform::HttpEngine& engine,
                                             ProgressTracker& tracker,
                                             std::vector<ManifestFile> files);

}  // namespace norwen
