// The verification scan: which files of a manifest are missing or wrong in
// the install folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // Files whose content was right and whose mode the scan mended in place
  // (a program without its execute bits, or another file with them), in
  // manifest order.
  std::vector<std::string> modes_mended = {};

  bool operator==(const ScanResult&) const = default;
};

// What a walk over the install folder found, folder by folder: it lets
// check look at the files while the manifest is still on its way. It knows
// the files by their paths relative to the install folder (names joined by
// "/", as safe_relative_path gives them) and holds no index, so that the
// index and a manifest being read are never both in memory.
class InstallWalk {
 public:
  // A path as the walk saw it: a link at the file's own name is not followed.
  struct Seen {
    bool regular = false;     // a regular file; false when nothing or something else was there
    std::uint64_t size = 0;   // when regular
    std::uint64_t mtime = 0;  // when regular, as the index records times
    std::uint32_t mode = 0;   // when regular, its permission bits
  };

  InstallWalk() = default;
  // Moved, never copied: the table views the folder paths where they lie.
  InstallWalk(InstallWalk&&) noexcept = default;
  InstallWalk& operator=(InstallWalk&&) noexcept = default;
  InstallWalk(const InstallWalk&) = delete;
  InstallWalk& operator=(const InstallWalk&) = delete;

  // What was seen at `relative`; nothing when the walk did not look there
  // (a folder it did not list, a file it did not get to).
  std::optional<Seen> seen(std::string_view relative) const;

  // The number of files listed.
  std::size_t size() const { return files_; }

 private:
  friend InstallWalk walk_install(const std::filesystem::path&, const EngineOptions&,
                                  const std::atomic<bool>*);

  // Sizes no file reaches (off_t is signed) mark names not looked at, and
  // names where no regular file was found.
  static constexpr std::uint64_t kNotLooked = ~std::uint64_t{0};
  static constexpr std::uint64_t kNoFile = kNotLooked - 1;

  struct File {
    std::uint32_t name_end;  // in Folder::names, where a NUL follows the name
    std::uint32_t mode;
    std::uint64_t size;
    std::uint64_t mtime;
  };
  struct Folder {
    std::string path;   // "" for the install folder itself
    std::string names;  // its files' names in byte order, each followed by a NUL
    std::vector<File> files;
    std::string_view name(std::size_t i) const;
  };

  std::vector<Folder> folders_;
  std::unordered_map<std::string_view, std::size_t> by_path_;  // views folders_[i].path
  std::size_t files_ = 0;
};

// Lists the install folder and the folders below it, about breadth first
// (not those reached through links, nor the bookkeeping folder), and looks
// at every file listed from a handle on its folder, on options.scan_threads
// threads (the calling one included). Stops listing once it has listed
// about twice as many names as the local index can hold entries, judged by
// its size: a first check, with no index, trusts nothing anyway. Once
// `stop` is set, nothing more is listed or looked at. Never fails: what
// cannot be listed or read is not looked at. Blocking; reads only.
InstallWalk walk_install(const std::filesystem::path& install_dir, const EngineOptions& options,
                         const std::atomic<bool>* stop = nullptr);

// The local index as a scan reads it: the index, and the whole second its
// file was last written in (0 when unknown).
struct ScanIndex {
  LocalIndex index;
  std::uint64_t written = 0;
};

// Reads the local index of `install_dir` and its write time. Never fails,
// as read_local_index.
ScanIndex read_scan_index(const std::filesystem::path& install_dir);

// Compares every file of `manifest` with `install_dir`, trusting the local
// index where a file's size and whole-second last-write time match its entry
// and hashing it otherwise; gives a file whose content is right but whose
// mode does not match its "exec" mark the mode the mark asks for, in place
// (platform::set_program_mode), and counts it as needed when that fails; sends "verify" progress
// events to `events` (first file always, then when more than options.progress_interval has passed
// on `clock`); writes the refreshed index back at the end, recording the manifest version when
// nothing is needed. Blocking: run it on the pool for blocking work. Files are examined on
// options.scan_threads threads (one per core by default), the calling one included; the result, the
// events and the error are those of a scan taking the files one by one in manifest order. Fails, at
// the first file in manifest order that fails, with the path rule's "bad_manifest: invalid path …",
// with "disk: <OS description>" for a file of the right size that cannot be opened or read, or with
// the index writer's error; the index is then not written (except in the last case, where writing
// is what failed).
//
// `signed_serial` is the serial of a manifest whose signature was verified:
// before examining any file the scan refuses it with refuse_rollback's
// error when the index records a higher one accepted before, and otherwise
// records it in the index it writes.
//
// This one walks the install folder first (walk_install) and then scans as
// the one below does.
Result<ScanResult> verify_scan(const std::filesystem::path& install_dir, const Manifest& manifest,
                               EventSink& events, const EngineOptions& options,
                               const Clock& clock = steady_clock(),
                               std::optional<std::uint64_t> signed_serial = std::nullopt);

// The same, taking what `walk` saw (a walk of the same install folder made
// earlier in the same piece of work) in place of looking at a file again
// when that settles the file without reading it: no regular file of the
// manifest's size was there, or its size and time matched a trusted index
// entry. Any other file (not walked, or to be hashed) is looked at again, so
// that a digest is recorded with the time the file had just before it was
// read.
//
// `paths` tells whether every path of the manifest has passed the path rule
// already (validate_manifest checks them all): the rule is then not applied
// again to a path that it would leave as it is, when the walk settles the
// file. `index` is the index read (read_scan_index) earlier in the same
// piece of work, after the walk started; the scan reads it when it is not
// given.
enum class ManifestPaths : std::uint8_t { unchecked, checked };
Result<ScanResult> verify_scan(const InstallWalk& walk, const std::filesystem::path& install_dir,
                               const Manifest& manifest, EventSink& events,
                               const EngineOptions& options, const Clock& clock = steady_clock(),
                               std::optional<std::uint64_t> signed_serial = std::nullopt,
                               ManifestPaths paths = ManifestPaths::unchecked,
                               std::optional<ScanIndex> index = std::nullopt);

// Waits for a scan handed to a task pool. A task that ends without a result
// (it threw, or was dropped unrun) becomes "disk: verification task failed:
// <description>".
Result<ScanResult> await_scan(std::future<Result<ScanResult>> task);

}  // namespace norwen
