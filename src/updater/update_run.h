// Download and apply: brings the install folder to the checked manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/http_transport.h"
#include "platform/sha256.h"
#include "release/manifest.h"
#include "updater/engine_options.h"
#include "updater/event_sink.h"
#include "updater/progress.h"

namespace norwen {

// Feeds one received block to its file's digest.
using BlockHasher = std::function<void(platform::Sha256& digest, std::string_view block)>;
inline void feed_digest(platform::Sha256& digest, std::string_view block) {
  digest.update(block.data(), block.size());
}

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
  ProgressClock clock = steady_now;
  // How each block is hashed, on a writer thread: several hash at once, each
  // file on one of them, so the hasher must be safe to call from several
  // threads. A hasher that throws (as tests make it) ends that file's
  // download with a disk error naming the file.
  BlockHasher hash_block = feed_digest;
};

// The temporary file that a download of `target` writes, in the same folder
// so that the rename into place is atomic: "<name>.norwen-part", or, when
// that would pass the 255 bytes a file name may have, a prefix of the name
// (cut at a UTF-8 character boundary), a dot and 16 hexadecimal digits of the
// name's SHA-256, then ".norwen-part". A name that is itself too long keeps
// the plain form, which fails to open as the target would.
std::filesystem::path download_temp_path(const std::filesystem::path& target);

// Downloads every pending file (smallest first, at most eight at a time, each
// streamed through SHA-256 into its temporary file (download_temp_path) and renamed into place
// once its size and digest match, up to three attempts), then deletes the
// manifest's obsolete files and records the downloads and the version in the
// local index. Fails with the error of the failed download that ended first,
// or of the step that failed; the index is then left as it was.
Status run_update(const UpdateRun& run);

}  // namespace norwen
