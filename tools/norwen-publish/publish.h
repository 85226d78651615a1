// Turns a build folder into a release the launcher installs: content-addressed
// objects first, the manifest last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/chunk_list.h"
#include "release/manifest.h"
#include "release/release_layout.h"

namespace norwen::publish {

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
  // Also publish each file of 1 MiB or more as content-defined chunks, cut
  // with these sizes, so that launchers can update it by its changed chunks.
  bool chunks = false;
  ChunkerParams chunk_sizes = kDefaultChunkerParams;
  unsigned threads = 0;  // 0: one per core
  // Called between hashing and writing; tests change the build folder here.
  std::function<void()> after_hashing;
};

struct PublishSummary {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t new_objects = 0;
  std::uint64_t upload_bytes = 0;  // the new objects' bytes
  std::size_t reused_objects = 0;
  std::size_t deleted = 0;  // entries of the manifest's delete list
  std::vector<std::string> empty_folders;
  std::filesystem::path manifest_path;
};

// What a progress display is told, a few times a second, from the thread
// that called publish().
struct PublishProgress {
  enum class Phase { hashing, writing };
  Phase phase = Phase::hashing;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
};
using ProgressSink = std::function<void(const PublishProgress&)>;

// Publishes in five phases: lists the release (the options, the news file,
// the previous manifest, the build folder), hashes every file, composes the
// manifest and checks it with the launcher's reader and rules, stores every
// missing object (temporary name, then a rename that never replaces), and
// commits the manifest last (temporary name, flushed, then a rename). Fails
// before anything is written when an option, the news file, the previous
// manifest or the build folder is unusable; `bad_manifest` for what the
// launcher would refuse, `disk` for files that cannot be read or written.
Result<PublishSummary> publish(const PublishOptions& options, const ProgressSink& progress = {});

// Reads a news file: a JSON array of objects with a string "title" and
// optional string "date", "url" and "summary", nothing else. Fails with
// `bad_manifest: <file>: <what is wrong>`.
Result<std::vector<NewsItem>> read_news_file(const std::filesystem::path& file);

}  // namespace norwen::publish
