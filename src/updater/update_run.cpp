#include "updater/update_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "platform/file_status.h"
#include "platform/http_engine.h"
#include "platform/http_status.h"
#include "platform/os_error.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "release/install_path.h"
#include "updater/chunked_update.h"
#include "updater/disk_room.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxInFlight = 8;
// Files up to this size are hashed and written by the loop itself.
constexpr std::uint64_t kInlineLimit = 256 * 1024;
constexpr int kMaxAttempts = 3;
constexpr std::string_view kPartSuffix = ".norwen-part";
// The longest file name the file systems we run on allow, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// Digits of the name's digest in a shortened temporary name.
constexpr std::size_t kNameDigestDigits = 16;

// One pending file on its way through its attempts.
struct Download {
  const ManifestFile* file = nullptr;
  fs::path target;
  fs::path part;  // download_temp_path(target)
  std::string address;
  int attempt = 0;
  std::uint64_t attempt_bytes = 0;  // received in this attempt
  std::optional<Error> error;       // of the current attempt

  // Owned by the writer while it holds blocks of this download (queued > 0),
  // by the run's loop otherwise.
  platform::OutputFile out;
  std::optional<platform::Sha256> digest;
  std::uint64_t written = 0;         // hashed and written in this attempt
  std::optional<Error> write_error;  // the first failed write of this attempt

  std::size_t queued = 0;                 // blocks handed to the writer; under its lock
  std::atomic<bool> write_failed{false};  // lets the loop stop receiving early

  // The writer's buffer that the loop is filling for this download, if any,
  // and when the loop last handed part of one over.
  char* filling = nullptr;
  std::size_t filled = 0;
  std::chrono::steady_clock::time_point handed_over;
};

// The error for an exception caught while working on `d`; call it only
// inside a catch block. Out of memory or a failing digest is nothing a new
// attempt would mend, so it ends the download like a disk failure.
Error thrown_error(const Download& d) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(ErrorCode::disk, d.file->path + ": " + what);
}

// Hashes and writes one block of `d` and counts it as done. It runs inside
// libcurl's write callback or on the writer thread, where nothing may be
// thrown: a failure becomes `d`'s write error and stops the transfer.
void consume(Download& d, std::string_view block, const BlockHasher& hash,
             ProgressTracker& tracker) noexcept {
  if (d.write_error) return;
  try {
    hash(*d.digest, block);
    if (auto written = d.out.write(block); !written) {
      d.write_error = platform::to_error(ErrorCode::disk, written.error());
    } else {
      d.written += block.size();
      tracker.done_bytes += block.size();
      tracker.report(d.file->path, false);
    }
  } catch (...) {
    d.write_error = thrown_error(d);
  }
  if (d.write_error) d.write_failed = true;
}

// Hashes and writes received data on a thread of its own, so that hashing
// overlaps with receiving instead of slowing the one loop that drives every
// download. libcurl hands over at most 16 KiB at a time; the loop gathers each
// download's data into 256 KiB buffers and passes full ones through one queue
// in arrival order, so the file sees few large writes and the threads trade
// few wake-ups. A fixed set of buffers bounds the memory held, and the loop
// waits for free buffers when the disk falls behind.
class BlockWriter {
 public:
  BlockWriter(const BlockHasher& hash, ProgressTracker& tracker) : hash_(hash), tracker_(tracker) {
    for (auto& b : buffers_) free_.push_back(b.get());
    thread_ = std::thread([this] { work(); });
  }
  ~BlockWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_one();
    thread_.join();
  }

  // Copies `block` into `d`'s buffer, handing the buffer over when full.
  void write(Download& d, std::string_view block) {
    while (!block.empty()) {
      if (d.filling == nullptr) d.filling = take_buffer();
      const std::size_t n = std::min(block.size(), kBufferSize - d.filled);
      std::memcpy(d.filling + d.filled, block.data(), n);
      d.filled += n;
      block.remove_prefix(n);
      if (d.filled == kBufferSize) submit(d);
    }
  }

  // Hands over what `d` has gathered so far, a partly filled buffer too.
  void hand_over(Download& d) {
    if (d.filling != nullptr && d.filled > 0) submit(d);
  }

  // Hands over what `d` has gathered and returns once every block of `d` is
  // hashed and written (or failed).
  void drain(Download& d) {
    if (d.filling != nullptr && d.filled > 0) submit(d);
    std::unique_lock lock(mutex_);
    if (d.filling != nullptr) {
      free_.push_back(d.filling);
      d.filling = nullptr;
    }
    loop_waiting_ = true;
    space_ready_.wait(lock, [&d] { return d.queued == 0; });
    loop_waiting_ = false;
  }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;
  static constexpr std::size_t kBuffers = 32;
  // When every buffer is taken the loop waits until this many are free again
  // rather than waking for each one. At most eight are being filled, so the
  // writer always frees at least this many.
  static constexpr std::size_t kRefill = 8;

  struct Block {
    Download* d;
    char* data;
    std::size_t size;
  };

  char* take_buffer() {
    std::unique_lock lock(mutex_);
    if (free_.empty()) {
      loop_waiting_ = true;
      space_ready_.wait(lock, [this] { return free_.size() >= kRefill; });
      loop_waiting_ = false;
    }
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  void submit(Download& d) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({&d, d.filling, d.filled});
      ++d.queued;
      wake = writer_idle_;
    }
    d.filling = nullptr;
    d.filled = 0;
    if (wake) work_ready_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        if (stopping_) return;
        writer_idle_ = true;
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        writer_idle_ = false;
        continue;
      }
      const Block b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      consume(*b.d, std::string_view(b.data, b.size), hash_, tracker_);
      lock.lock();
      free_.push_back(b.data);
      --b.d->queued;
      if (loop_waiting_ && (b.d->queued == 0 || free_.size() >= kRefill)) space_ready_.notify_one();
    }
  }

  const BlockHasher& hash_;
  ProgressTracker& tracker_;
  std::array<std::unique_ptr<char[]>, kBuffers> buffers_ = make_buffers();
  std::mutex mutex_;
  std::condition_variable work_ready_;   // the writer waits here for blocks
  std::condition_variable space_ready_;  // the loop waits here for buffers or a drain
  std::vector<char*> free_;
  std::deque<Block> queue_;
  bool writer_idle_ = false;
  bool loop_waiting_ = false;
  bool stopping_ = false;
  std::thread thread_;

  static std::array<std::unique_ptr<char[]>, kBuffers> make_buffers() {
    std::array<std::unique_ptr<char[]>, kBuffers> all;
    for (auto& b : all) b = std::make_unique<char[]>(kBufferSize);
    return all;
  }
};

// The interleaved downloads of one run, driven by one engine on one thread.
class Downloader {
 public:
  Downloader(const UpdateRun& run, platform::HttpEngine& engine, ProgressTracker& tracker,
             std::vector<ManifestFile> sorted)
      : run_(run),
        engine_(engine),
        tracker_(tracker),
        files_(std::move(sorted)),
        downloads_(files_.size()),
        writer_(run.hash_block, tracker) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      downloads_[i].file = &files_[i];
      queue_.push_back(i);
    }
  }

  // Every download ends before this returns; the result is the error of the
  // one that failed first, if any.
  Status run() {
    start_more();
    engine_.run();
    if (first_error_) return *first_error_;
    return {};
  }

 private:
  // Starts queued downloads in order while fewer than eight are in progress.
  // A download waits while another one in progress writes its target or its
  // temporary file, or has either as its own: so no two ever share a
  // temporary file, and no download renames a finished file over another's
  // temporary one (a release may list both "x" and "x.norwen-part").
  void start_more() {
    // finish() calls back into here; the outer call then rescans the queue.
    if (starting_) {
      rescan_ = true;
      return;
    }
    starting_ = true;
    do {
      rescan_ = false;
      for (std::size_t i = 0; i < queue_.size() && in_flight_ < kMaxInFlight;) {
        Download& d = downloads_[queue_[i]];
        auto rel = safe_relative_path(d.file->path);
        if (rel) {
          fs::path target = run_.install_dir / *rel;
          fs::path part = download_temp_path(target);
          if (busy_paths_.contains(target) || busy_paths_.contains(part)) {
            ++i;
            continue;
          }
          d.target = std::move(target);
          d.part = std::move(part);
        }
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        ++in_flight_;
        if (!rel) {
          finish(d, std::move(rel).error());
          continue;
        }
        busy_paths_.insert(d.target);
        busy_paths_.insert(d.part);
        begin(d);
      }
    } while (rescan_);
    starting_ = false;
  }

  void begin(Download& d) {
    // Most files share their folder with others; each is made (or found) once.
    fs::path folder = d.target.parent_path();
    if (!made_folders_.contains(folder)) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return finish(d, Error(ErrorCode::disk, ec.message()));
      made_folders_.insert(std::move(folder));
    }
    auto address = run_.file_address(d.file->sha256);
    if (!address) return finish(d, std::move(address).error());
    d.address = std::move(*address);
    start_attempt(d);
  }

  void start_attempt(Download& d) {
    d.attempt_bytes = 0;
    d.error.reset();
    platform::HttpTransferCallbacks callbacks;
    callbacks.on_head = [this, &d](int status) { return on_status(d, status); };
    callbacks.on_data = [this, &d](std::string_view block) { return on_data(d, block); };
    callbacks.on_done = [this, &d](const std::optional<platform::HttpFailure>& failure) {
      on_done(d, failure);
    };
    engine_.add_transfer(d.address, std::move(callbacks));
  }

  // The callbacks below run inside libcurl's; whatever they throw ends the
  // transfer with an error text instead of passing through C code.
  bool on_status(Download& d, int status) noexcept {
    try {
      return start_body(d, status);
    } catch (...) {
      d.error = thrown_error(d);
      return false;
    }
  }

  bool on_data(Download& d, std::string_view block) noexcept {
    try {
      return take_data(d, block);
    } catch (...) {
      d.error = thrown_error(d);
      return false;
    }
  }

  void on_done(Download& d, const std::optional<platform::HttpFailure>& failure) {
    writer_.drain(d);
    if (Status landed = land(d, failure); !landed) {
      d.error = std::move(landed).error();
      return fail_attempt(d);
    }
    tracker_.files_done += 1;
    tracker_.report(d.file->path, true);
    finish(d, std::nullopt);
  }

  bool start_body(Download& d, int status) {
    if (status < 200 || status > 299) {
      d.error = Error(ErrorCode::network,
                      "HTTP " + platform::http_status_text(status) + " for " + d.file->path);
      return false;
    }
    if (auto opened = d.out.open(d.part); !opened) {
      d.error = platform::to_error(ErrorCode::disk, opened.error());
      return false;
    }
    d.digest.emplace();
    d.handed_over = run_.clock();
    d.written = 0;
    d.write_error.reset();
    d.write_failed = false;
    return true;
  }

  bool take_data(Download& d, std::string_view block) {
    if (d.write_failed) return false;  // the writer has the error
    // A body longer than the manifest says cannot verify; cutting it off at
    // once keeps a wrong server from filling the disk through one file.
    if (block.size() > d.file->size - d.attempt_bytes) {
      d.error = corrupt(d);
      return false;
    }
    d.attempt_bytes += block.size();
    // Small files are cheaper to finish here than to hand over and wait for.
    if (d.file->size <= kInlineLimit) {
      consume(d, block, run_.hash_block, tracker_);
      return true;
    }
    writer_.write(d, block);
    // On a slow link a buffer fills slowly. What has arrived goes to the
    // writer at least once per progress interval, so that bytes are hashed,
    // written and counted at the pace of the events, not of whole buffers.
    const auto now = run_.clock();
    if (now - d.handed_over >= run_.options.progress_interval) {
      writer_.hand_over(d);
      d.handed_over = now;
    }
    return true;
  }

  // Takes an ended transfer through the steps that put its file in place;
  // the first one that fails ends the attempt.
  Status land(Download& d, const std::optional<platform::HttpFailure>& failure) {
    NORWEN_TRY(transfer_outcome(d, failure));
    NORWEN_TRY(close_part(d));
    NORWEN_TRY(verify(d));
    return move_into_place(d);
  }

  static Status transfer_outcome(Download& d, const std::optional<platform::HttpFailure>& failure) {
    // Our own record comes first: an abort is ours, and on_status, on_data or
    // the writer has recorded why.
    if (d.error) return std::move(*d.error);
    if (d.write_error) return std::move(*d.write_error);
    if (failure && failure->phase != platform::HttpPhase::aborted) {
      return Error(ErrorCode::network, failure->description);
    }
    if (!d.out.is_open()) return Error(ErrorCode::network, "request or response body error");
    return {};
  }

  static Status close_part(Download& d) {
    if (auto closed = d.out.close(); !closed)
      return platform::to_error(ErrorCode::disk, closed.error());
    return {};
  }

  static Status verify(Download& d) {
    std::string digest;
    try {
      digest = d.digest->finish();
    } catch (...) {
      return thrown_error(d);
    }
    if (d.written != d.file->size || !equals_ignoring_ascii_case(digest, d.file->sha256)) {
      return corrupt(d);
    }
    return {};
  }

  // Downloads keep their own temporary (not write_file_atomically): the
  // text arrives piece by piece in the loop's callbacks and on the writer
  // thread, across attempts, and is checked against its digest before the
  // rename.
  static Status move_into_place(Download& d) {
    std::error_code ec;
    fs::rename(d.part, d.target, ec);
    if (ec) return Error(ErrorCode::in_use, d.file->path + ": " + ec.message());
    return {};
  }

  void fail_attempt(Download& d) {
    (void)d.out.close();
    d.digest.reset();
    std::error_code ignored;
    fs::remove(d.part, ignored);
    tracker_.done_bytes -= d.written;
    d.written = 0;
    d.attempt_bytes = 0;
    Error error = std::move(*d.error);
    if (error.code() == ErrorCode::in_use || error.code() == ErrorCode::disk) {
      return finish(d, std::move(error));
    }
    const auto wait = run_.options.retry_wait_unit * (d.attempt + 1);
    engine_.add_timer(wait, [this, &d, error = std::move(error)]() mutable {
      if (++d.attempt < kMaxAttempts) return start_attempt(d);
      finish(d, std::move(error));
    });
  }

  void finish(Download& d, std::optional<Error> error) {
    if (error && !first_error_) first_error_ = std::move(error);
    busy_paths_.erase(d.target);
    busy_paths_.erase(d.part);
    --in_flight_;
    start_more();
  }

  static Error corrupt(const Download& d) {
    return Error(ErrorCode::corrupt, d.file->path + " failed verification");
  }

  const UpdateRun& run_;
  platform::HttpEngine& engine_;
  ProgressTracker& tracker_;
  std::vector<ManifestFile> files_;
  std::vector<Download> downloads_;
  BlockWriter writer_;
  std::deque<std::size_t> queue_;  // indices into downloads_, in start order
  std::set<fs::path> busy_paths_;  // targets and temporary files in progress
  std::set<fs::path> made_folders_;
  std::size_t in_flight_ = 0;
  bool starting_ = false;
  bool rescan_ = false;
  std::optional<Error> first_error_;
};

// Removes the manifest's obsolete files: regular files only, failures ignored.
Status apply_deletions(const UpdateRun& run) {
  for (const std::string& path : run.manifest.obsolete) {
    NORWEN_ASSIGN_OR_RETURN(const fs::path rel, safe_relative_path(path));
    std::error_code ec;
    const fs::path full = run.install_dir / rel;
    if (fs::is_regular_file(full, ec)) fs::remove(full, ec);
  }
  return {};
}

// Records each downloaded file that is on disk at its manifest size, and the
// manifest's version.
Status record_in_index(const UpdateRun& run) {
  LocalIndex index = read_local_index(run.install_dir);
  const platform::FolderHandle install(run.install_dir);
  // A release may spell one target several ways ("a/b", "a//b"). When the
  // spellings disagree on the digest, the file holds whichever download came
  // last, and index times are too coarse to tell a rewrite within the same
  // second; so no spelling whose digest differs from another written to the
  // same target is vouched for, not even one that was not pending.
  std::map<fs::path, std::string> written;  // target, digest; empty when contested
  for (const ManifestFile& file : run.pending) {
    NORWEN_ASSIGN_OR_RETURN(const fs::path rel, safe_relative_path(file.path));
    const std::string digest = to_lower_ascii(file.sha256);
    auto [it, fresh] = written.emplace(rel, digest);
    if (!fresh && it->second != digest) it->second.clear();
  }
  for (const ManifestFileView file : run.manifest.files) {
    auto rel = safe_relative_path(file.path);
    if (!rel) continue;
    auto it = written.find(*rel);
    if (it != written.end() && it->second != to_lower_ascii(std::string(file.sha256))) {
      index.files.erase(file.path);
    }
  }
  for (const ManifestFile& file : run.pending) {
    NORWEN_ASSIGN_OR_RETURN(const fs::path rel, safe_relative_path(file.path));
    if (written.at(rel).empty()) continue;
    if (const auto mtime = indexable_mtime(install, rel, file.size)) {
      index.insert(file.path, IndexEntry{file.size, *mtime, to_lower_ascii(file.sha256)});
    }
  }
  index.version = run.manifest.version;
  return write_local_index(run.install_dir, index);
}

}  // namespace

fs::path download_temp_path(const fs::path& target) {
  const std::string name = target.filename().string();
  // A name past the limit keeps the plain form: opening it fails as the
  // target itself would, with the system's own text.
  if (name.size() + kPartSuffix.size() <= kMaxNameBytes || name.size() > kMaxNameBytes) {
    fs::path part = target;
    part += kPartSuffix;
    return part;
  }
  // Two long names that share the prefix still differ in the digest.
  platform::Sha256 digest;
  digest.update(name.data(), name.size());
  const std::string tag = "." + digest.finish().substr(0, kNameDigestDigits);
  std::size_t keep = kMaxNameBytes - kPartSuffix.size() - tag.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return target.parent_path() / (name.substr(0, keep) + tag + std::string(kPartSuffix));
}

Status run_update(const UpdateRun& run) {
  auto engine = platform::HttpEngine::create(run.download_transport);
  if (!engine) return Error(ErrorCode::network, engine.error().description);

  ProgressTracker tracker(run.app, run.pending_bytes, run.pending.size(),
                          run.options.progress_interval, run.clock);
  tracker.report("", true);
  if (!run.pending.empty()) {
    NORWEN_TRY(check_room(run.install_dir, bytes_to_write(run.pending, run.manifest.files.size()),
                          run.options.test_free_space));
  }

  std::vector<ManifestFile> sorted = run.pending;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.size < b.size; });
  // Files built from chunks are done; the rest, and any whose build failed,
  // are downloaded whole.
  sorted = update_from_chunks(run, **engine, tracker, std::move(sorted));
  NORWEN_TRY(Downloader(run, **engine, tracker, std::move(sorted)).run());
  NORWEN_TRY(apply_deletions(run));
  return record_in_index(run);
}

}  // namespace norwen
