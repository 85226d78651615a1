#include "updater/chunked_update.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "release/install_path.h"
#include "updater/chunk_reuse.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

// Requests in flight for one file's missing chunks.
constexpr std::size_t kMaxInFlight = 8;
// Copies from the disk go through one buffer of this size.
constexpr std::size_t kCopyBuffer = 1 << 20;

// One missing chunk, fetched once however often the list names it.
struct Remote {
  std::size_t index = 0;       // in the list, of its first occurrence
  std::uint64_t offset = 0;    // of that occurrence in the new file
  std::uint64_t received = 0;  // bytes written so far
  std::optional<platform::Sha256> digest;
  platform::HttpTransferId transfer = 0;
  bool running = false;
  bool verified = false;  // under the build's mutex
};

using ChunkKey = std::pair<Sha256Bytes, std::uint64_t>;

// The build of one file from its chunks. The run's thread drives the
// downloads through the engine, writing each chunk at its place in the
// temporary file as it arrives; a thread of its own walks the list in order,
// copying the chunks the old file holds and reading the downloaded ones back
// once verified, and hashes the whole file as it goes. So the whole-file
// digest is taken over what the temporary file holds, in order, and no chunk
// is held in memory.
class ChunkedBuild {
 public:
  ChunkedBuild(const UpdateRun& run, platform::HttpEngine& engine, ProgressTracker& tracker,
               const ManifestFile& file, std::span<const ChunkRef> chunks, fs::path target)
      : run_(run),
        engine_(engine),
        tracker_(tracker),
        file_(file),
        chunks_(chunks),
        target_(std::move(target)),
        part_path_(download_temp_path(target_)) {}

  // True when the file is verified and in place; false leaves nothing behind
  // and nothing counted.
  bool run(const ChunkerParams& params) {
    if (!plan(params)) return false;
    if (!part_.create(part_path_)) return give_up();
    std::thread assembler([this] { assemble(); });
    start_more();
    engine_.run();
    assembler.join();
    (void)old_.close();
    const bool closed = static_cast<bool>(part_.close());
    if (failed_ || !closed || !whole_digest_ ||
        !equals_ignoring_ascii_case(*whole_digest_, file_.sha256)) {
      return give_up();
    }
    std::error_code ec;
    fs::rename(part_path_, target_, ec);
    if (ec) return give_up();
    tracker_.files_done += 1;
    tracker_.report(file_.path, true);
    return true;
  }

 private:
  // Finds the chunks the installed file holds and lays out the rest as
  // downloads. False when nothing can be reused.
  bool plan(const ChunkerParams& params) {
    try {
      auto found = find_chunks_in_file(target_, params, chunks_);
      if (!found || found->reused_bytes == 0) return false;
      sources_ = std::move(*found);
    } catch (...) {
      return false;
    }
    if (!old_.open_for_reading(target_)) return false;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      if (sources_.offsets[i] == ChunkSources::kMissing) {
        const ChunkKey key{chunks_[i].sha256, chunks_[i].size};
        if (remote_by_chunk_.emplace(key, remotes_.size()).second) {
          remotes_.push_back(std::make_unique<Remote>());
          remotes_.back()->index = i;
          remotes_.back()->offset = offset;
        }
      }
      offset += chunks_[i].size;
    }
    return true;
  }

  bool give_up() {
    fail();
    (void)old_.close();
    (void)part_.close();
    std::error_code ignored;
    fs::remove(part_path_, ignored);
    tracker_.done_bytes -= counted_;
    counted_ = 0;
    return false;
  }

  void fail() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    verified_.notify_all();
  }

  // --- The run's thread: downloads.

  void start_more() {
    while (in_flight_ < kMaxInFlight && next_remote_ < remotes_.size() && !failed_) {
      start(*remotes_[next_remote_++]);
    }
  }

  void start(Remote& r) {
    const ChunkRef& chunk = chunks_[r.index];
    auto address = run_.file_address(digest_hex(chunk.sha256));
    if (!address) return fail();
    r.digest.emplace();
    platform::HttpTransferCallbacks callbacks;
    callbacks.on_head = [this](const platform::HttpResponseHead& head) {
      return !failed_ && head.status >= 200 && head.status <= 299;
    };
    callbacks.on_data = [this, &r](std::string_view block) { return receive(r, block); };
    callbacks.on_done = [this, &r](const std::optional<platform::HttpFailure>& failure) {
      landed(r, failure);
    };
    r.running = true;
    ++in_flight_;
    r.transfer = engine_.add_transfer({.url = std::move(*address)}, std::move(callbacks));
  }

  // Inside libcurl's callback; the engine turns a throw into a failure.
  bool receive(Remote& r, std::string_view block) {
    if (failed_) return false;
    // More than the chunk's size cannot verify.
    if (block.size() > chunks_[r.index].size - r.received) return false;
    r.digest->update(block.data(), block.size());
    if (!part_.write_at(r.offset + r.received, block)) return false;
    r.received += block.size();
    counted_ += block.size();
    tracker_.done_bytes += block.size();
    tracker_.report(file_.path, false);
    return true;
  }

  void landed(Remote& r, const std::optional<platform::HttpFailure>& failure) noexcept {
    r.running = false;
    --in_flight_;
    bool ok = false;
    try {
      const ChunkRef& chunk = chunks_[r.index];
      ok = !failure && r.received == chunk.size && r.digest->finish() == digest_hex(chunk.sha256);
    } catch (...) {
    }
    if (!ok) {
      fail();
      for (const auto& other : remotes_) {
        if (other->running) engine_.abort(other->transfer);
      }
      return;
    }
    {
      std::lock_guard lock(mutex_);
      r.verified = true;
      verified_.notify_all();
    }
    start_more();
  }

  // --- The assembler's thread: the file in order.

  void assemble() noexcept {
    try {
      auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
      platform::Sha256 whole;
      std::uint64_t at = 0;
      for (std::size_t i = 0; i < chunks_.size(); ++i) {
        const ChunkRef& chunk = chunks_[i];
        bool ok = false;
        if (sources_.offsets[i] != ChunkSources::kMissing) {
          ok = copy(old_, sources_.offsets[i], chunk.size, at, whole, buffer.get(), true);
        } else {
          const Remote& r = *remotes_[remote_by_chunk_.at(ChunkKey{chunk.sha256, chunk.size})];
          if (r.index == i) {
            // Downloaded into place: read back once verified, for the digest.
            ok = wait_verified(r) && copy(part_, at, chunk.size, at, whole, buffer.get(), false);
          } else {
            // Named again: the first occurrence, earlier in the file, is done.
            ok = copy(part_, r.offset, chunk.size, at, whole, buffer.get(), true);
          }
        }
        if (!ok) return fail();
        at += chunk.size;
      }
      if (at != file_.size) return fail();
      whole_digest_ = whole.finish();
    } catch (...) {
      fail();
    }
  }

  bool wait_verified(const Remote& r) {
    std::unique_lock lock(mutex_);
    verified_.wait(lock, [&] { return r.verified || failed_; });
    return !failed_;
  }

  // Feeds `size` bytes of `from` at `offset` to the digest and, when `write`,
  // writes them at `to` in the temporary file and counts them as done.
  bool copy(const platform::PositionedFile& from, std::uint64_t offset, std::uint64_t size,
            std::uint64_t to, platform::Sha256& whole, char* buffer, bool write) {
    for (std::uint64_t done = 0; done < size;) {
      if (failed_) return false;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, size - done));
      auto got = from.read_at(offset + done, std::span<char>(buffer, n));
      // A short read means the old file changed under us.
      if (!got || *got != n) return false;
      whole.update(buffer, n);
      if (write) {
        if (!part_.write_at(to + done, std::string_view(buffer, n))) return false;
        counted_ += n;
        tracker_.done_bytes += n;
        tracker_.report(file_.path, false);
      }
      done += n;
    }
    return true;
  }

  const UpdateRun& run_;
  platform::HttpEngine& engine_;
  ProgressTracker& tracker_;
  const ManifestFile& file_;
  std::span<const ChunkRef> chunks_;
  const fs::path target_;
  const fs::path part_path_;

  ChunkSources sources_;
  std::vector<std::unique_ptr<Remote>> remotes_;  // in list order
  std::map<ChunkKey, std::size_t> remote_by_chunk_;
  platform::PositionedFile old_;
  platform::PositionedFile part_;  // written by both threads, at different places
  std::size_t next_remote_ = 0;
  std::size_t in_flight_ = 0;
  std::atomic<std::uint64_t> counted_{0};  // this file's bytes in the tracker
  std::optional<std::string> whole_digest_;

  std::mutex mutex_;
  std::condition_variable verified_;
  std::atomic<bool> failed_{false};
};

}  // namespace

std::vector<ManifestFile> update_from_chunks(const UpdateRun& run, platform::HttpEngine& engine,
                                             ProgressTracker& tracker,
                                             std::vector<ManifestFile> files) {
  const Manifest& manifest = run.manifest;
  if (manifest.chunks.empty() || !manifest.chunker) return files;
  const std::optional<ChunkerParams> params = supported_chunker(*manifest.chunker);
  if (!params) return files;

  // A list belongs to the entry of that path and digest; two entries that
  // agree on both describe the same bytes.
  std::map<std::pair<std::string, std::string>, FileChunks> lists;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const FileChunks list = manifest.chunks[i];
    const ManifestFileView entry = manifest.files[list.file];
    lists.emplace(std::pair(std::string(entry.path), to_lower_ascii(std::string(entry.sha256))),
                  list);
  }

  std::vector<ManifestFile> rest;
  for (ManifestFile& file : files) {
    const auto it = lists.find(std::pair(file.path, to_lower_ascii(file.sha256)));
    const auto rel = safe_relative_path(file.path);
    bool built = false;
    if (it != lists.end() && it->second.digests_well_formed && rel) {
      fs::path target = run.install_dir / *rel;
      std::error_code ec;
      if (fs::is_regular_file(target, ec)) {
        built = ChunkedBuild(run, engine, tracker, file, it->second.chunks, std::move(target))
                    .run(*params);
      }
    }
    if (!built) rest.push_back(std::move(file));
  }
  return rest;
}

}  // namespace norwen
