#include "updater/verify_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/parallel_for.h"
#include "platform/file_status.h"
#include "platform/os_error.h"
#include "platform/sha256.h"
#include "release/install_path.h"
#include "release/serial.h"
#include "updater/local_index.h"

namespace norwen {

namespace fs = std::filesystem;

namespace {

// Sizes of up to 2^64 - 1 bytes each are valid, so their sum can pass the
// largest 64-bit value. It stops there: no disk holds that much, and a total
// that wrapped round would tell the player there is almost nothing to fetch.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

enum class Verdict : std::uint8_t { pending, good, needed, failed };

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A digest computed during the scan, recorded in the index once every thread
// is done reading the index.
struct Hashed {
  std::size_t file;  // position in the manifest
  std::uint64_t mtime;
  std::array<char, 64> sha256;
};

// What one thread examining files keeps for itself.
struct Lane {
  platform::FileHasher hasher;
  std::vector<Hashed> hashed;
};

// Examines the manifest's files on several threads (the calling one
// included) while the caller takes the verdicts in manifest order. Files are
// handed out in manifest order, so every file before the first failure is
// examined and nothing far past it is started: the caller meets the same
// first failure as a scan on one thread would.
class ParallelScan {
 public:
  ParallelScan(const fs::path& install_dir, const Manifest& manifest, const IndexWalk& walk,
               std::size_t threads)
      : install_dir_(install_dir),
        install_(install_dir),
        files_(manifest.files),
        walk_(walk),
        index_(walk.index()),
        index_written_(walk.index_written()),
        verdicts_(files_.size()),
        lanes_(std::max<std::size_t>(threads, 1)),
        group_(files_.size(), lanes_.size() - 1,
               [this](std::size_t i, std::size_t lane) { examine_one(i, lanes_[lane]); }) {}

  // The verdict on file `i`, once the files before it have been taken. Lends
  // the calling thread to the scan until the verdict is in.
  Verdict verdict(std::size_t i) {
    for (;;) {
      const Verdict v = verdicts_[i].load(std::memory_order_acquire);
      if (v != Verdict::pending) return v;
      if (!group_.help()) break;
    }
    // Every file up to `i` is in another thread's hands: sleep until it ends.
    waiting_.store(i);
    std::unique_lock lock(mutex_);
    Verdict v = Verdict::pending;
    ready_.wait(lock, [&] { return (v = verdicts_[i].load()) != Verdict::pending; });
    return v;
  }

  // The failure that made file `i` fail: an error, or rethrows what its
  // examination threw.
  Error failure(std::size_t i) {
    std::lock_guard lock(mutex_);
    for (Failure& f : failures_) {
      if (f.file != i) continue;
      if (f.thrown) std::rethrow_exception(f.thrown);
      return std::move(*f.error);
    }
    return Error(ErrorCode::disk, "verification failed");  // not reached: every failure is filed
  }

  // Waits for the other threads, then records every digest computed in the
  // index, in manifest order.
  void record_into(LocalIndex& index) {
    group_.wait();
    std::vector<Hashed> all;
    for (Lane& lane : lanes_) {
      if (all.empty()) {
        all = std::move(lane.hashed);
      } else {
        all.insert(all.end(), lane.hashed.begin(), lane.hashed.end());
      }
      lane.hashed = {};
    }
    std::sort(all.begin(), all.end(),
              [](const Hashed& a, const Hashed& b) { return a.file < b.file; });
    for (const Hashed& h : all) {
      const ManifestFileView file = files_[h.file];
      index.insert(file.path, IndexEntry{file.size, h.mtime,
                                         std::string_view(h.sha256.data(), h.sha256.size())});
    }
  }

 private:
  struct Failure {
    std::size_t file;
    std::optional<Error> error;
    std::exception_ptr thrown;
  };

  // Examines file `i` and posts its verdict.
  void examine_one(std::size_t i, Lane& lane) {
    Verdict v;
    try {
      v = examine(i, lane);
    } catch (...) {
      v = fail(i, Failure{i, std::nullopt, std::current_exception()});
    }
    verdicts_[i].store(v);
    if (waiting_.load() == i) {
      // Taking the lock orders this wake-up after the caller's last look.
      { std::lock_guard lock(mutex_); }
      ready_.notify_one();
    }
  }

  // Whether `cached` may stand for the content of a file of `size` bytes
  // last written at `mtime`.
  bool trusted(const IndexEntry* cached, std::uint64_t size, std::uint64_t mtime) const {
    return cached != nullptr && cached->size == size && cached->mtime == mtime &&
           cached->mtime < index_written_;
  }

  Verdict examine(std::size_t i, Lane& lane) {
    const ManifestFileView file = files_[i];
    // The index was last written in manifest order, when the same release
    // was scanned or installed, so file `i` is usually its entry `i`.
    const std::size_t position = index_.files.position(file.path, i);
    const IndexEntry* cached =
        position == IndexFiles::npos ? nullptr : &index_.files.begin()[position].second;
    if (position != IndexFiles::npos) {
      // The walk looked at this very path (it passed the path rule there).
      // What it saw settles the file when nothing is to be read or recorded.
      const IndexWalk::Seen seen = walk_.seen(position);
      if (seen.looked) {
        if (!seen.regular || seen.size != file.size) return Verdict::needed;
        if (trusted(cached, file.size, seen.mtime)) return verdict_of(cached->sha256, file);
      }
    }
    Result<fs::path> relative = safe_relative_path(file.path);
    if (!relative) return fail(i, Failure{i, std::move(relative).error(), nullptr});
    const std::optional<std::uint64_t> mtime = indexable_mtime(install_, *relative, file.size);
    if (!mtime) return Verdict::needed;
    if (trusted(cached, file.size, *mtime)) return verdict_of(cached->sha256, file);
    auto hashed = lane.hasher.digest(install_dir_ / *relative);
    if (!hashed) {
      return fail(i, Failure{i, platform::to_error(ErrorCode::disk, hashed.error()), nullptr});
    }
    Hashed& h = lane.hashed.emplace_back(Hashed{i, *mtime, {}});
    std::copy_n(hashed->data(), std::min(hashed->size(), h.sha256.size()), h.sha256.data());
    return verdict_of(*hashed, file);
  }

  static Verdict verdict_of(std::string_view digest, const ManifestFileView& file) {
    return equals_ignoring_ascii_case(digest, file.sha256) ? Verdict::good : Verdict::needed;
  }

  Verdict fail(std::size_t i, Failure failure) {
    {
      std::lock_guard lock(mutex_);
      failures_.push_back(std::move(failure));
    }
    group_.stop_after(i);
    return Verdict::failed;
  }

  const fs::path& install_dir_;
  const platform::FolderHandle install_;
  const ManifestFiles& files_;
  const IndexWalk& walk_;
  const LocalIndex& index_;  // read by every thread, so not changed until record_into
  const std::uint64_t index_written_;

  std::vector<std::atomic<Verdict>> verdicts_;
  std::atomic<std::size_t> waiting_{kNone};  // the file the caller sleeps on
  std::mutex mutex_;                         // guards failures_; pairs with ready_
  std::condition_variable ready_;
  std::vector<Failure> failures_;
  std::vector<Lane> lanes_;  // [0] is the calling thread's
  // Last, so that it is built when everything its threads touch is, and
  // stopped and joined before any of that goes.
  ParallelFor group_;
};

std::size_t scan_threads(const EngineOptions& options, std::size_t files) {
  std::size_t threads = options.scan_threads;
  if (threads == 0) threads = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(files, 1));
}

}  // namespace

IndexWalk::IndexWalk(LocalIndex index, std::uint64_t index_written)
    : index_(std::move(index)),
      index_written_(index_written),
      sizes_(index_.files.size(), kNotLooked),
      mtimes_(index_.files.size(), 0) {}

IndexWalk::Seen IndexWalk::seen(std::size_t position) const {
  if (position >= sizes_.size() || sizes_[position] == kNotLooked) return {};
  if (sizes_[position] == kNotRegular) return {true, false, 0, 0};
  return {true, true, sizes_[position], mtimes_[position]};
}

void IndexWalk::set_seen(std::size_t position, const Seen& seen) {
  if (position >= sizes_.size()) return;
  // A file's size never reaches the two marks: off_t is signed.
  sizes_[position] = !seen.looked ? kNotLooked : !seen.regular ? kNotRegular : seen.size;
  mtimes_[position] = seen.mtime;
}

IndexWalk walk_index(const fs::path& install_dir, const EngineOptions& options,
                     const std::atomic<bool>* stop) {
  LocalIndex index = read_local_index(install_dir);
  // Index times are whole seconds, so a file rewritten within the second its
  // entry was recorded in (a download renamed over it by an update that then
  // failed or was killed) still shows the recorded size and time. Entries
  // stamped in the second the index was written, or later, are therefore
  // hashed again instead of trusted.
  std::uint64_t index_written = 0;
  {
    std::error_code ec;
    const auto written = fs::last_write_time(local_index_path(install_dir), ec);
    if (!ec) index_written = index_mtime(written);
  }
  IndexWalk walk(std::move(index), index_written);
  const IndexFiles& files = walk.index().files;
  if (files.empty()) return walk;
  const platform::FolderHandle install(install_dir);
  ParallelFor group(files.size(), scan_threads(options, files.size()) - 1,
                    [&](std::size_t k, std::size_t) {
                      if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
                      // Entries are looked at only after the index was read, so
                      // a file rewritten since the index was written shows it.
                      const Result<fs::path> relative = safe_relative_path(files.begin()[k].first);
                      if (!relative) return;
                      const std::optional<platform::FileStatus> status = install.stat(*relative);
                      IndexWalk::Seen seen{true, false, 0, 0};
                      if (status && status->regular) {
                        seen = {true, true, status->size, index_mtime(status->mtime)};
                      }
                      walk.set_seen(k, seen);
                    });
  while (group.help()) {
  }
  group.wait();
  return walk;
}

Result<ScanResult> verify_scan(const fs::path& install_dir, const Manifest& manifest,
                               EventSink& events, const EngineOptions& options,
                               const ProgressClock& clock,
                               std::optional<std::uint64_t> signed_serial) {
  return verify_scan(walk_index(install_dir, options), install_dir, manifest, events, options,
                     clock, signed_serial);
}

Result<ScanResult> verify_scan(IndexWalk walk, const fs::path& install_dir,
                               const Manifest& manifest, EventSink& events,
                               const EngineOptions& options, const ProgressClock& clock,
                               std::optional<std::uint64_t> signed_serial) {
  LocalIndex& index = walk.index();
  if (signed_serial) {
    NORWEN_TRY(refuse_rollback(index.serial, *signed_serial));
    index.serial = std::max(index.serial.value_or(0), *signed_serial);
  }
  ScanResult result;
  ScanThrottle throttle(clock, options.progress_interval);
  {
    ParallelScan scan(install_dir, manifest, walk, scan_threads(options, manifest.files.size()));
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const ManifestFileView file = manifest.files[i];
      if (throttle.due()) {
        UpdateProgress progress;
        progress.phase = "verify";
        progress.files_done = i;
        progress.files_total = manifest.files.size();
        progress.current = file.path;
        send_progress(events, progress);
      }
      switch (scan.verdict(i)) {
        case Verdict::good:
          break;
        case Verdict::failed:
          return scan.failure(i);
        default:
          result.needed.push_back(ManifestFile(file));
          result.needed_bytes = saturating_add(result.needed_bytes, file.size);
          break;
      }
    }
    scan.record_into(index);
  }

  if (result.needed.empty() && index.version != manifest.version) {
    index.version = manifest.version;
  }
  NORWEN_TRY(write_local_index(install_dir, index));
  result.installed_version = std::move(index.version);
  return result;
}

Result<ScanResult> await_scan(std::future<Result<ScanResult>> task) {
  try {
    return task.get();
  } catch (const std::exception& e) {
    return Error(ErrorCode::disk, std::string("verification task failed: ") + e.what());
  } catch (...) {
    return Error(ErrorCode::disk, "verification task failed");
  }
}

}  // namespace norwen
