// The verification scan: which files of a manifest are missing or wrong in
// the install folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"
#include "updater/engine_options.h"
#include "updater/event_sink.h"
#include "updater/progress.h"

namespace norwen {

struct ScanResult {
  std::vector<ManifestFile> needed;  // in manifest order
  std::uint64_t needed_bytes = 0;    // sum of the needed entries' sizes, at most 2^64 - 1
  std::string installed_version;     // the version the index records after the scan

  bool operator==(const ScanResult&) const = default;
};

// Compares every file of `manifest` with `install_dir`, trusting the local
// index where a file's size and whole-second last-write time match its entry
// and hashing it otherwise; sends "verify" progress events to `events`
// (first file always, then when more than options.progress_interval has
// passed on `clock`); writes the refreshed index back at the end, recording
// the manifest version when nothing is needed. Blocking: run it on the pool
// for blocking work. Files are examined on options.scan_threads threads (one
// per core by default), the calling one included; the result, the events and
// the error are those of a scan taking the files one by one in manifest
// order. Fails, at the first file in manifest order that fails, with the path
// rule's "bad_manifest: invalid path …", with "disk: <OS description>" for a
// file of the right size that cannot be opened or read, or with the index
// writer's error; the index is then not written (except in the last case,
// where writing is what failed).
Result<ScanResult> verify_scan(const std::filesystem::path& install_dir, const Manifest& manifest,
                               EventSink& events, const EngineOptions& options,
                               const ProgressClock& clock = steady_now);

// Waits for a scan handed to a task pool. A task that ends without a result
// (it threw, or was dropped unrun) becomes "disk: verification task failed:
// <description>".
Result<ScanResult> await_scan(std::future<Result<ScanResult>> task);

}  // namespace norwen
