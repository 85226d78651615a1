// The verification scan: which files of a manifest are missing or wrong in
// the install folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"
#include "updater/engine_options.h"
#include "updater/event_sink.h"
#include "updater/local_index.h"
#include "updater/progress.h"

namespace norwen {

struct ScanResult {
  std::vector<ManifestFile> needed;  // in manifest order
  std::uint64_t needed_bytes = 0;    // sum of the needed entries' sizes, at most 2^64 - 1
  std::string installed_version;     // the version the index records after the scan

  bool operator==(const ScanResult&) const = default;
};

// The local index of an install folder, the index file's own last-write
// time, and what a walk over the install folder found for each file the
// index lists, looked at after the index was read. It lets check look at
// the files while the manifest is still on its way.
class IndexWalk {
 public:
  // What the walk found for one index entry's file.
  struct Seen {
    bool looked = false;      // false: not looked at (an unsafe path, a stopped walk)
    bool regular = false;     // a regular file there, after following links
    std::uint64_t size = 0;   // when regular
    std::uint64_t mtime = 0;  // when regular, as the index records times
  };

  IndexWalk() = default;
  // An index and its write time, with no file looked at yet.
  IndexWalk(LocalIndex index, std::uint64_t index_written);

  const LocalIndex& index() const { return index_; }
  LocalIndex& index() { return index_; }
  // Whole seconds as the index records times; 0 when unknown.
  std::uint64_t index_written() const { return index_written_; }
  // For the entry at `position` of index().files.
  Seen seen(std::size_t position) const;
  void set_seen(std::size_t position, const Seen& seen);

 private:
  // Per entry: the size, or one of two values no file's size can reach.
  static constexpr std::uint64_t kNotLooked = ~std::uint64_t{0};
  static constexpr std::uint64_t kNotRegular = kNotLooked - 1;

  LocalIndex index_;
  std::uint64_t index_written_ = 0;
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint64_t> mtimes_;
};

// Reads the local index of `install_dir` and looks at every file it lists
// whose path passes the path rule, following symbolic links, on
// options.scan_threads threads (the calling one included). Once `stop` is
// set the files not yet looked at are left so. Never fails: an unreadable
// index is the empty one. Blocking; reads only.
IndexWalk walk_index(const std::filesystem::path& install_dir, const EngineOptions& options,
                     const std::atomic<bool>* stop = nullptr);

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
//
// `signed_serial` is the serial of a manifest whose signature was verified:
// before examining any file the scan refuses it with refuse_rollback's
// error when the index records a higher one accepted before, and otherwise
// records it in the index it writes.
Result<ScanResult> verify_scan(const std::filesystem::path& install_dir, const Manifest& manifest,
                               EventSink& events, const EngineOptions& options,
                               const ProgressClock& clock = steady_now,
                               std::optional<std::uint64_t> signed_serial = std::nullopt);

// The same, taking the index and the look at each file from `walk`, made
// of the same install folder earlier in the same piece of work. A file the
// walk found missing, of another size, or matching a trusted entry is
// settled by what the walk saw; any other file (not walked, or to be hashed)
// is looked at again now, so that a digest is recorded with the time the
// file had just before it was read.
Result<ScanResult> verify_scan(IndexWalk walk, const std::filesystem::path& install_dir,
                               const Manifest& manifest, EventSink& events,
                               const EngineOptions& options,
                               const ProgressClock& clock = steady_now,
                               std::optional<std::uint64_t> signed_serial = std::nullopt);

// Waits for a scan handed to a task pool. A task that ends without a result
// (it threw, or was dropped unrun) becomes "disk: verification task failed:
// <description>".
Result<ScanResult> await_scan(std::future<Result<ScanResult>> task);

}  // namespace norwen
