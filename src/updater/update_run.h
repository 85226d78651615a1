// Download and apply: brings the install folder to the checked manifest, as
// a plan (update_plan.h) carried out by the fetch stage (fetch_stage.h),
// whose files the place stage (place_stage.h) puts in place, then the
// deletions and the index (record_stage.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_transport.h"
#include "platform/sha256.h"
#include "release/manifest.h"
#include "updater/engine_options.h"
#include "updater/event_sink.h"
#include "updater/kept_plan.h"
#include "updater/progress.h"
#include "updater/whole_download.h"

namespace norwen {

struct UpdateRun {
  EventSink& app;  // the front end: receives the "download" progress events
  std::filesystem::path install_dir;
  Manifest manifest;                  // its version, delete list and files_base
  std::vector<ManifestFile> pending;  // in the order the check listed them
  std::uint64_t pending_bytes = 0;    // their sizes' sum, sent as "totalBytes"
  // The content address of a digest, resolved against the run's download
  // base; fails with a bad_manifest address error.
  std::function<Result<std::string>(std::string_view sha256)> file_address;
  // The transport of the download client, with its limits and proxies; every
  // download of the run goes through it.
  std::shared_ptr<const platform::HttpTransport> download_transport;
  const EngineOptions& options;  // retry waits and the progress interval
  // What the retry pauses and the progress throttle read. Read from the
  // download loop and the writer threads alike.
  const Clock& clock = steady_clock();
  // How each block is hashed, on a writer thread: several hash at once, each
  // file on one of them, so the hasher must be safe to call from several
  // threads. A hasher that throws (as tests make it) ends that file's
  // download with a disk error naming the file.
  BlockHasher hash_block = feed_digest;
  // The plan the check made for `pending`, when it kept one: carried out
  // instead of a new one while it still holds (kept_plan_holds), with the
  // run's own finder put in it. Outlives the run.
  KeptPlan* kept_plan = nullptr;
};

// Downloads every pending file (smallest first, at most eight transfers at
// a time, each file streamed through SHA-256 into its temporary in the
// bookkeeping folder, or built from the chunks its installed version holds,
// and renamed into place once its size and digest match; each request up to
// three attempts), then deletes the manifest's obsolete files and records
// the downloads and the version in the local index. Fails with the error of
// the failed download that ended first, or of the step that failed; the
// index is then left as it was.
Status run_update(const UpdateRun& run);

}  // namespace norwen
