#include "updater/update_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.h"
#include "platform/cores.h"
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
constexpr int kMaxAttempts = 3;
constexpr std::string_view kPartSuffix = ".norwen-part";
// The longest file name the file systems we run on allow, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
// Digits of the name's digest in a shortened temporary name.
constexpr std::size_t kNameDigestDigits = 16;

// The index time of each file that landed, by its target's path text.
using LandedTimes = std::unordered_map<std::string, std::uint64_t>;

// One pending file on its way through its attempts.
struct Download {
  const ManifestFile* file = nullptr;
  fs::path target;
  fs::path part;  // download_temp_path(target)
  std::string address;
  int attempt = 0;

  // The loop's record of the current attempt's transfer.
  std::uint64_t attempt_bytes = 0;               // received
  bool body_started = false;                     // a success status came, the body follows
  std::optional<Error> error;                    // why the loop stopped it
  std::optional<platform::HttpFailure> failure;  // what the engine reported

  // The writer's, from the attempt's first block until it reports the
  // attempt landed; the loop's otherwise.
  bool opened = false;  // the attempt's temporary file has been opened
  platform::OutputFile out;
  std::optional<platform::Sha256> digest;
  std::uint64_t written = 0;                  // hashed and written in this attempt
  std::optional<Error> write_error;           // the first failed write of this attempt
  std::optional<Error> landing;               // why the attempt did not land, if it did not
  std::optional<std::uint64_t> landed_mtime;  // the landed file's, for the index

  std::atomic<bool> write_failed{false};  // lets the loop stop receiving early
  std::size_t lane = 0;                   // the writer thread that takes this attempt
  platform::HttpTransferId transfer = 0;  // the attempt's
  // Blocks handed to the writer and not yet written (under the writer's
  // mutex), and whether that backlog holds the transfer.
  std::size_t queued = 0;
  std::atomic<bool> held{false};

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

Error corrupt(const Download& d) {
  return Error(ErrorCode::corrupt, d.file->path + " failed verification");
}

// Does every file system step of the downloads on threads of their own:
// opening each temporary file, hashing and writing what arrives, and, once a
// transfer has ended, closing, verifying and renaming the file into place.
// The one loop that drives every transfer then only receives, so the disk
// work of one file overlaps with the network work of the others; with many
// small files the disk work is a large part of the cost, with large ones the
// hashing, which several threads share. libcurl hands over at most 16 KiB
// at a time; the loop gathers each download's data into 256 KiB buffers and
// passes them through its thread's queue in arrival order, so the file sees
// few large writes and the threads trade few wake-ups. A fixed number of
// buffers bounds the memory held, and the loop waits for free buffers when
// the disk falls behind. Everything for one file is done in the order it was
// queued, and the writer reports each landed attempt back into the loop.
// A download whose blocks pile up is held (its transfer paused) until its
// thread has caught up: over loopback one connection can deliver faster than
// one thread hashes, and it would otherwise take every buffer while the
// others, and their threads, wait.
class FileWriter {
 public:
  FileWriter(const BlockHasher& hash, ProgressTracker& tracker, platform::HttpEngine& engine,
             std::function<void(Download&)> landed)
      : hash_(hash), tracker_(tracker), engine_(engine), landed_(std::move(landed)) {
    const std::size_t lanes = std::clamp<std::size_t>(platform::usable_cores(), 1, kMaxLanes);
    for (std::size_t i = 0; i < lanes; ++i) {
      auto lane = std::make_unique<Lane>();
      try {
        lane->thread = std::thread([this, &lane = *lane] { work(lane); });
      } catch (...) {
        // Fewer threads only cost speed; with none, nothing can be written.
        if (lanes_.empty()) throw;
        break;
      }
      lanes_.push_back(std::move(lane));
    }
  }
  ~FileWriter() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    for (auto& lane : lanes_) {
      lane->work_ready.notify_one();
      lane->thread.join();
    }
  }

  // Picks the thread that takes `d`'s next attempt. Files larger than one
  // buffer, whose hashing is most of the work, take the threads in turn, so
  // that several hash at once; small ones share the first thread, where
  // they are woken for in batches.
  void start(Download& d) {
    d.lane = d.file->size > kBufferSize ? next_lane_++ % lanes_.size() : 0;
  }

  // Copies `block` into `d`'s buffer, handing the buffer over when full.
  void write(Download& d, std::string_view block) {
    while (!block.empty()) {
      if (d.filling == nullptr) d.filling = take_buffer();
      const std::size_t n = std::min(block.size(), kBufferSize - d.filled);
      std::memcpy(d.filling + d.filled, block.data(), n);
      d.filled += n;
      block.remove_prefix(n);
      if (d.filled == kBufferSize) submit(d, Job::block);
    }
  }

  // Hands over what `d` has gathered so far, a partly filled buffer too.
  void hand_over(Download& d) {
    if (d.filling != nullptr && d.filled > 0) submit(d, Job::block);
  }

  // Whether `d`'s transfer should wait before its next piece.
  static bool holding(const Download& d) { return d.held.load(std::memory_order_acquire); }

  // Wakes the writer for whatever is queued; the loop calls it before it
  // waits, so that nothing queued waits on the loop.
  void flush() {
    std::lock_guard lock(mutex_);
    wake_idle_lanes();
  }

  // Hands over what `d` has gathered and the end of its transfer (the loop's
  // record of it in `d`). The writer writes the rest, then lands the file
  // when the transfer succeeded and removes the temporary file when it did
  // not; then it has `landed` called for `d` inside the engine's loop.
  void end(Download& d) {
    hand_over(d);
    engine_.await_post();
    submit(d, Job::land);
  }

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;
  static constexpr std::size_t kBuffers = 64;
  // When every buffer is taken the loop waits until this many are free again
  // rather than waking for each one. At most eight are being filled, so the
  // writer always frees at least this many.
  static constexpr std::size_t kRefill = 8;
  static constexpr std::size_t kWakeBatch = 8;
  static constexpr std::size_t kMaxLanes = 4;
  // A download with this many blocks waiting is held, and let go again once
  // its thread is down to kResumeAt: eight downloads then share the buffers.
  // A deeper backlog per download (7 of 64 buffers against 3 of 32) took
  // the update of 8 files of 128 MiB on two cores from about 1.0 to 0.9 s.
  static constexpr std::size_t kHoldAt = kBuffers / 8 - 1;
  static constexpr std::size_t kResumeAt = kHoldAt / 2;

  enum class Job : std::uint8_t { block, land };
  struct Item {
    Download* d;
    Job job;
    char* data;  // a block's buffer
    std::size_t size;
  };
  // One writer thread and its queue. All of one download's work goes
  // through one lane, in the order it was queued.
  struct Lane {
    std::deque<Item> queue;              // under mutex_
    std::condition_variable work_ready;  // the thread waits here for work
    bool idle = false;                   // under mutex_
    std::thread thread;
  };

  // Under mutex_.
  void wake_idle_lanes() {
    for (auto& lane : lanes_) {
      if (lane->idle && !lane->queue.empty()) lane->work_ready.notify_one();
    }
  }

  char* take_buffer() {
    std::unique_lock lock(mutex_);
    if (free_.empty() && buffers_.size() < kBuffers) {
      // Made when first needed: a run of small files fills only a few.
      buffers_.push_back(std::make_unique_for_overwrite<char[]>(kBufferSize));
      return buffers_.back().get();
    }
    if (free_.empty()) {
      loop_waiting_ = true;
      wake_idle_lanes();
      space_ready_.wait(lock, [this] { return free_.size() >= kRefill; });
      loop_waiting_ = false;
    }
    char* buffer = free_.back();
    free_.pop_back();
    return buffer;
  }

  void submit(Download& d, Job job) {
    Lane& lane = *lanes_[d.lane];
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      lane.queue.push_back({&d, job, d.filling, d.filled});
      if (job == Job::block && ++d.queued >= kHoldAt) d.held.store(true, std::memory_order_release);
      // An idle writer is woken for a batch, or by flush() before the loop
      // sleeps: waking it for every small file would cost a switch each.
      wake = lane.idle && lane.queue.size() >= kWakeBatch;
    }
    d.filling = nullptr;
    d.filled = 0;
    if (wake) lane.work_ready.notify_one();
  }

  void work(Lane& lane) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (lane.queue.empty()) {
        if (stopping_) return;
        lane.idle = true;
        lane.work_ready.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
        lane.idle = false;
        continue;
      }
      const Item item = lane.queue.front();
      lane.queue.pop_front();
      lock.unlock();
      if (item.job == Job::block) {
        consume(*item.d, std::string_view(item.data, item.size));
      } else {
        land(*item.d);
      }
      bool resume = false;
      lock.lock();
      if (item.job == Job::block) {
        Download& d = *item.d;
        if (--d.queued <= kResumeAt && d.held.load(std::memory_order_relaxed)) {
          d.held.store(false, std::memory_order_release);
          resume = true;
        }
      }
      if (item.data != nullptr) {
        free_.push_back(item.data);
        if (loop_waiting_ && free_.size() >= kRefill) space_ready_.notify_one();
      }
      if (resume) {
        // The transfer id is the loop's, set before the attempt's first
        // block; an attempt that has ended meanwhile makes this a no-op.
        const platform::HttpTransferId transfer = item.d->transfer;
        lock.unlock();
        engine_.let_go(transfer);
        lock.lock();
      }
    }
  }

  // Starts the attempt's file: its temporary, truncated, and a fresh digest.
  static void open(Download& d) {
    d.opened = true;
    d.digest.emplace();
    d.written = 0;
    d.write_error.reset();
    if (auto opened = d.out.open(d.part); !opened) {
      d.write_error = platform::to_error(ErrorCode::disk, opened.error());
      d.write_failed = true;
    }
  }

  // Hashes and writes one block of `d` and counts it as done. A failure
  // becomes `d`'s write error, which stops the transfer; nothing is thrown.
  void consume(Download& d, std::string_view block) noexcept {
    try {
      if (!d.opened) open(d);
      if (d.write_error) return;
      hash_(*d.digest, block);
      if (auto written = d.out.write(block); !written) {
        d.write_error = platform::to_error(ErrorCode::disk, written.error());
      } else {
        d.written += block.size();
        tracker_.done_bytes += block.size();
        tracker_.report(d.file->path, false);
      }
    } catch (...) {
      d.write_error = thrown_error(d);
    }
    if (d.write_error) d.write_failed = true;
  }

  // Ends the attempt: the file in place, or its temporary removed and the
  // reason in `d.landing`; then reports back into the loop.
  void land(Download& d) noexcept {
    Status landed;
    try {
      landed = put_in_place(d);
    } catch (...) {
      landed = thrown_error(d);
    }
    if (!landed) {
      (void)d.out.close();
      // Also when this attempt never opened it: one left by an earlier run
      // goes as well.
      std::error_code ignored;
      fs::remove(d.part, ignored);
      tracker_.done_bytes -= d.written;
      d.written = 0;
      d.landing = std::move(landed).error();
    }
    d.opened = false;
    d.digest.reset();
    try {
      engine_.post([this, &d] { landed_(d); });
    } catch (...) {
      // Out of memory for the report itself: nothing is left to keep the
      // loop's bookkeeping right, so end as a failing thread does.
      std::terminate();
    }
  }

  // The steps that put an ended transfer's file in place; the first one that
  // fails ends the attempt.
  Status put_in_place(Download& d) {
    // The loop's record comes first: an abort is its own, and on_status or
    // on_data recorded why.
    if (d.error) return std::move(*d.error);
    if (d.write_error) return std::move(*d.write_error);
    if (d.failure && d.failure->phase != platform::HttpPhase::aborted) {
      return Error(ErrorCode::network, d.failure->description);
    }
    if (!d.body_started) return Error(ErrorCode::network, "request or response body error");
    // An empty file has no block that would have opened it.
    if (!d.opened) open(d);
    if (d.write_error) return std::move(*d.write_error);
    // The time the index records is read from the very file that is
    // verified; a look-up by name afterwards could meet a file that someone
    // else put there since.
    std::optional<std::uint64_t> mtime;
    if (auto status = d.out.status()) mtime = index_mtime(status->mtime);
    if (auto closed = d.out.close(); !closed) {
      return platform::to_error(ErrorCode::disk, closed.error());
    }
    const std::string digest = d.digest->finish();
    if (d.written != d.file->size || !equals_ignoring_ascii_case(digest, d.file->sha256)) {
      return corrupt(d);
    }
    // Downloads keep their own temporary (not write_file_atomically): the
    // text arrives piece by piece across the loop and this thread, and is
    // checked against its digest before the rename.
    std::error_code ec;
    fs::rename(d.part, d.target, ec);
    if (ec) return Error(ErrorCode::in_use, d.file->path + ": " + ec.message());
    d.landed_mtime = mtime;
    return {};
  }

  const BlockHasher& hash_;
  ProgressTracker& tracker_;
  platform::HttpEngine& engine_;
  std::function<void(Download&)> landed_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // under mutex_
  std::mutex mutex_;
  std::condition_variable space_ready_;  // the loop waits here for buffers
  std::vector<char*> free_;
  bool loop_waiting_ = false;
  bool stopping_ = false;
  std::size_t next_lane_ = 0;  // the loop's
  std::vector<std::unique_ptr<Lane>> lanes_;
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
        writer_(run.hash_block, tracker, engine, [this](Download& d) { landed(d); }) {
    for (std::size_t i = 0; i < files_.size(); ++i) queue_.push_back(i);
    engine_.set_before_wait([this] { writer_.flush(); });
  }
  ~Downloader() { engine_.set_before_wait(nullptr); }

  // Every download ends before this returns; the result is the error of the
  // one that failed first, if any.
  Status run() {
    start_more();
    engine_.run();
    if (first_error_) return *first_error_;
    return {};
  }

  // The time of each file landed, by its target's path text.
  LandedTimes take_landed_times() { return std::move(landed_times_); }

 private:
  // Starts transfers while fewer than eight are running: first the new
  // attempts of downloads whose retry wait is over, then queued downloads in
  // order. A download keeps its target and temporary file from its start
  // until its file has landed or it has failed, and a queued one waits while
  // another one holds its target or its temporary file, or has either as its
  // own: so no two ever share a temporary file, and no download renames a
  // finished file over another's temporary one (a release may list both "x"
  // and "x.norwen-part").
  void start_more() {
    // finish() calls back into here; the outer call then rescans the queue.
    if (starting_) {
      rescan_ = true;
      return;
    }
    starting_ = true;
    do {
      rescan_ = false;
      while (!retrying_.empty() && in_flight_ < kMaxInFlight) {
        Download& d = *retrying_.front();
        retrying_.pop_front();
        ++in_flight_;
        start_attempt(d);
      }
      for (std::size_t i = 0; i < queue_.size() && in_flight_ < kMaxInFlight;) {
        const ManifestFile& file = files_[queue_[i]];
        auto rel = safe_relative_path(file.path);
        fs::path target;
        fs::path part;
        if (rel) {
          target = run_.install_dir / *rel;
          part = download_temp_path(target);
          if (busy_paths_.contains(target.native()) || busy_paths_.contains(part.native())) {
            ++i;
            continue;
          }
        }
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        Download& d = take_record(file);
        ++in_flight_;
        if (!rel) {
          finish(d, std::move(rel).error());
          continue;
        }
        d.target = std::move(target);
        d.part = std::move(part);
        busy_paths_.insert(d.target.native());
        busy_paths_.insert(d.part.native());
        begin(d);
      }
    } while (rescan_);
    starting_ = false;
  }

  // A record for `file`'s download: an ended download's when one is spare,
  // so that however long the list, only the few in progress take memory.
  Download& take_record(const ManifestFile& file) {
    Download* d = nullptr;
    if (spare_.empty()) {
      d = &records_.emplace_back();
    } else {
      d = spare_.back();
      spare_.pop_back();
      std::destroy_at(d);
      std::construct_at(d);
    }
    d->file = &file;
    return *d;
  }

  void begin(Download& d) {
    // Most files share their folder with others; each is made (or found) once.
    std::string folder = d.target.parent_path().native();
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
    d.body_started = false;
    d.error.reset();
    d.failure.reset();
    d.landing.reset();
    d.landed_mtime.reset();
    d.write_failed = false;
    d.queued = 0;
    d.held = false;
    writer_.start(d);
    platform::HttpTransferCallbacks callbacks;
    callbacks.on_head = [this, &d](const platform::HttpResponseHead& head) {
      return on_status(d, head.status);
    };
    callbacks.on_data = [this, &d](std::string_view block) { return on_data(d, block); };
    callbacks.hold = [&d] { return FileWriter::holding(d); };
    callbacks.on_done = [this, &d](const std::optional<platform::HttpFailure>& failure) {
      // The transfer's turn ends here; its file lands on the writer while
      // the next transfer runs.
      d.failure = failure;
      writer_.end(d);
      --in_flight_;
      start_more();
    };
    d.transfer = engine_.add_transfer({.url = d.address}, std::move(callbacks));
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

  bool start_body(Download& d, int status) {
    if (status < 200 || status > 299) {
      d.error = Error(ErrorCode::network,
                      "HTTP " + platform::http_status_text(status) + " for " + d.file->path);
      return false;
    }
    d.body_started = true;
    d.handed_over = run_.clock();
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

  // Called in the loop once the writer has ended the attempt.
  void landed(Download& d) {
    if (!d.landing) {
      // Downloads of one target never overlap, so the last one landed is
      // the one on disk.
      if (d.landed_mtime) landed_times_.insert_or_assign(d.target.native(), *d.landed_mtime);
      tracker_.files_done += 1;
      tracker_.report(d.file->path, true);
      return release(d, std::nullopt);
    }
    Error error = std::move(*d.landing);
    d.landing.reset();
    if (error.code() == ErrorCode::in_use || error.code() == ErrorCode::disk) {
      return release(d, std::move(error));
    }
    const auto wait = run_.options.retry_wait_unit * (d.attempt + 1);
    engine_.add_timer(wait, [this, &d, error = std::move(error)]() mutable {
      if (++d.attempt >= kMaxAttempts) return release(d, std::move(error));
      retrying_.push_back(&d);
      start_more();
    });
  }

  // Ends a download that never got its transfer started.
  void finish(Download& d, std::optional<Error> error) {
    --in_flight_;
    release(d, std::move(error));
  }

  // Ends a download for good: its paths are free for others, and its record
  // serves the next download.
  void release(Download& d, std::optional<Error> error) {
    if (error && !first_error_) first_error_ = std::move(error);
    busy_paths_.erase(d.target.native());
    busy_paths_.erase(d.part.native());
    spare_.push_back(&d);
    start_more();
  }

  const UpdateRun& run_;
  platform::HttpEngine& engine_;
  ProgressTracker& tracker_;
  std::vector<ManifestFile> files_;
  std::deque<Download> records_;  // of downloads in progress or spare; never moved
  std::vector<Download*> spare_;
  std::deque<std::size_t> queue_;   // indices into files_, in start order
  std::deque<Download*> retrying_;  // waited for a new attempt, not yet started
  // Targets and temporary files in progress, and folders made. Joined from
  // the install folder and checked relative paths, which come out in one
  // spelling, so their texts compare as the paths do.
  std::unordered_set<std::string> busy_paths_;
  std::unordered_set<std::string> made_folders_;
  std::size_t in_flight_ = 0;  // transfers running
  bool starting_ = false;
  bool rescan_ = false;
  std::optional<Error> first_error_;
  LandedTimes landed_times_;
  // Last: its thread is stopped before anything it reports into goes.
  FileWriter writer_;
};

// Removes the manifest's obsolete files: regular files only, failures ignored.
// Answers whether any was removed.
Result<bool> apply_deletions(const UpdateRun& run) {
  bool removed = false;
  for (const std::string& path : run.manifest.obsolete) {
    NORWEN_ASSIGN_OR_RETURN(const fs::path rel, safe_relative_path(path));
    std::error_code ec;
    const fs::path full = run.install_dir / rel;
    if (fs::is_regular_file(full, ec) && fs::remove(full, ec)) removed = true;
  }
  return removed;
}

// Records each downloaded file that is on disk at its manifest size, and the
// manifest's version. A file in `landed` is recorded with the time read from
// it when it was verified, which spares a look-up per file; any other (built
// from chunks, say) is looked up.
Status record_in_index(const UpdateRun& run, const LandedTimes& landed) {
  LocalIndex index = read_local_index(run.install_dir);
  const platform::FolderHandle install(run.install_dir);
  // A release may spell one target several ways ("a/b", "a//b"). When the
  // spellings disagree on the digest, the file holds whichever download came
  // last, and index times are too coarse to tell a rewrite within the same
  // second; so no spelling whose digest differs from another written to the
  // same target is vouched for, not even one that was not pending.
  // Keyed by the checked relative path's text, which has one spelling per
  // target.
  std::unordered_map<std::string, std::string> written;  // target, digest; empty when contested
  std::unordered_map<std::string_view, std::size_t> pending_paths;  // position in targets
  std::vector<fs::path> targets;
  written.reserve(run.pending.size());
  pending_paths.reserve(run.pending.size());
  targets.reserve(run.pending.size());
  for (const ManifestFile& file : run.pending) {
    NORWEN_ASSIGN_OR_RETURN(fs::path rel, safe_relative_path(file.path));
    const std::string digest = to_lower_ascii(file.sha256);
    auto [it, fresh] = written.emplace(rel.native(), digest);
    if (!fresh && it->second != digest) it->second.clear();
    pending_paths.emplace(file.path, targets.size());
    targets.push_back(std::move(rel));
  }
  for (const ManifestFileView file : run.manifest.files) {
    // A pending path's target is known already.
    std::optional<fs::path> checked;
    const fs::path* rel = nullptr;
    if (auto p = pending_paths.find(file.path); p != pending_paths.end()) {
      rel = &targets[p->second];
    } else if (auto r = safe_relative_path(file.path)) {
      rel = &checked.emplace(std::move(*r));
    } else {
      continue;
    }
    auto it = written.find(rel->native());
    if (it != written.end() && it->second != to_lower_ascii(std::string(file.sha256))) {
      index.files.erase(file.path);
    }
  }
  for (std::size_t i = 0; i < run.pending.size(); ++i) {
    const ManifestFile& file = run.pending[i];
    if (written.at(targets[i].native()).empty()) continue;
    std::optional<std::uint64_t> mtime;
    if (auto it = landed.find((run.install_dir / targets[i]).native()); it != landed.end()) {
      mtime = it->second;
    } else {
      mtime = indexable_mtime(install, targets[i], file.size);
    }
    if (mtime) {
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
  auto engine = platform::HttpEngine::create(run.download_transport, steady_clock());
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
  LandedTimes landed;
  {
    Downloader downloader(run, **engine, tracker, std::move(sorted));
    NORWEN_TRY(downloader.run());
    landed = downloader.take_landed_times();
  }
  NORWEN_ASSIGN_OR_RETURN(const bool removed, apply_deletions(run));
  // The deletions may have taken a landed file away again; then every file
  // is looked up as it now is.
  if (removed) landed.clear();
  return record_in_index(run, landed);
}

}  // namespace norwen
