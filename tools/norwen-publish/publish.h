// Turns a build folder into a release the launcher installs: content-addressed
// objects first, the manifest last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "release/chunk_list.h"
#include "release/manifest.h"
#include "release/release_layout.h"

namespace norwen::publish {

// The level objects are compressed at unless told otherwise; chosen by
// measurement (docs/manifest-format.md).
inline constexpr int kDefaultZstdLevel = 19;
// The level patches are made at unless told otherwise; chosen by
// measurement (docs/delta-updates.md).
inline constexpr int kDefaultPatchLevel = 19;

// Packs of small files (release/pack_list.h); the sizes chosen by
// measurement (docs/manifest-format.md).
struct PackOptions {
  bool enabled = true;                   // --no-packs: false
  std::uint64_t below = 1 << 20;         // --pack-below: files under this are packed
  std::uint64_t pack_size = 4 << 20;     // --pack-size: members' bytes per pack
  std::uint64_t frame_size = 256 << 10;  // --pack-frame: members' bytes per frame
};

struct PublishOptions {
  std::filesystem::path build_dir;
  std::filesystem::path out_dir;
  std::string version;
  std::string launch;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> news_file;
  std::string status_url;
  std::string min_launcher;
  std::string files_base = std::string(kDefaultFilesBase);
  std::optional<std::filesystem::path> previous;
  // Further --previous manifests: earlier releases some players still have.
  // Their files that this release no longer has go in the delete list too,
  // and patches are made from their versions as from the first one's.
  std::vector<std::filesystem::path> older_previous;
  // With a previous release: a patch from each changed file's earlier
  // version where it beats the other routes (--no-patches, --patch-level).
  bool patches = true;
  int patch_level = kDefaultPatchLevel;
  // Publish a version older than the live or the --previous one
  // (--allow-downgrade); refused otherwise.
  bool allow_downgrade = false;
  // The private key to sign the manifest with (--sign).
  std::optional<std::filesystem::path> sign;
  // When launchers stop accepting the signed release, as release/utc_time.h
  // writes it (--expires; only with --sign).
  std::optional<std::string> expires;
  // Also publish each file of 1 MiB or more as content-defined chunks, cut
  // with these sizes, so that launchers can update it by its changed chunks.
  bool chunks = false;
  ChunkerParams chunk_sizes = kDefaultChunkerParams;
  // Also publish each object zstd-compressed, where that saves at least
  // 5 %, at this level (--no-compress, --zstd-level).
  bool compress = true;
  int zstd_level = kDefaultZstdLevel;
  PackOptions packs;
  unsigned threads = 0;  // 0: one per core
  // Called between listing and hashing, and between hashing and writing;
  // tests change the build folder here.
  std::function<void()> after_listing;
  std::function<void()> after_hashing;
};

struct PublishSummary {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t new_objects = 0;
  std::uint64_t upload_bytes = 0;  // the new objects' bytes
  std::size_t reused_objects = 0;
  // Objects whose compressed form the manifest declares (new or kept), the
  // forms' bytes, and the raw bytes of those objects.
  std::size_t compressed_objects = 0;
  std::uint64_t compressed_bytes = 0;
  std::uint64_t compressed_raw_bytes = 0;
  // Packs the manifest declares, their bytes, and their members' bytes.
  std::size_t packs = 0;
  std::uint64_t pack_bytes = 0;
  std::uint64_t pack_member_bytes = 0;
  // Patches the manifest declares, their bytes, and what the routes they
  // beat would have cost.
  std::size_t patches = 0;
  std::uint64_t patch_bytes = 0;
  std::uint64_t patch_replaced_bytes = 0;
  // Objects that were there with other bytes (or were no regular file) and
  // were replaced, by their path below OUT_DIR.
  std::vector<std::string> replaced_objects;
  std::size_t deleted = 0;              // entries of the manifest's delete list
  std::optional<std::uint64_t> serial;  // of a signed manifest
  std::optional<std::string> expires;   // of a signed manifest
  std::vector<std::string> empty_folders;
  // Build files with more than one name on disk, by manifest path, with
  // their link counts: whatever else links to them was published too.
  std::vector<std::pair<std::string, std::uint64_t>> linked_files;
  std::filesystem::path manifest_path;
};

// What a progress display is told, a few times a second, from the thread
// that called publish().
struct PublishProgress {
  enum class Phase { hashing, compressing, patching, checking, writing };
  Phase phase = Phase::hashing;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
};
using ProgressSink = std::function<void(const PublishProgress&)>;

// Publishes in five phases: lists the release (the options, the news file
// and its links, the previous manifest, the build folder), hashes every file
// (and compresses every object into a scratch folder of OUT_DIR), composes the manifest and checks
// it with the launcher's reader and rules, stores every missing object (temporary name, then a
// rename that never replaces) after re-hashing the objects already there, and commits the manifest
// last (temporary name, flushed, then a rename), its signature just before it when signing. After
// listing, the run holds a lock on OUT_DIR until it ends, and refuses to make an older release live
// over a newer one (see serial_for_run) and, unless allowed, to go back to an older version (see
// refuse_downgrade). Build files are read again without following links and only when they are
// still the files listed. Fails before anything is written when an option, the news file, the
// previous manifest, the key or the build folder is unusable, or OUT_DIR is locked; `bad_manifest`
// for what the launcher would refuse, `disk` for files that cannot be read or written.
Result<PublishSummary> publish(const PublishOptions& options, const ProgressSink& progress = {});

// Reads a news file: a JSON array of objects with a string "title" and
// optional string "date", "url" and "summary", nothing else. Fails with
// `bad_manifest: <file>: <what is wrong>`.
Result<std::vector<NewsItem>> read_news_file(const std::filesystem::path& file);

}  // namespace norwen::publish
