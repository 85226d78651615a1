#include "updater/verify_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/parallel_for.h"
#include "base/saturating_add.h"
#include "platform/cores.h"
#include "platform/file_beneath.h"
#include "platform/file_status.h"
#include "platform/os_error.h"
#include "platform/program_mode.h"
#include "platform/sha256.h"
#include "release/install_layout.h"
#include "release/install_path.h"
#include "release/serial.h"
#include "updater/local_index.h"

namespace norwen {

namespace fs = std::filesystem;

namespace {

// `mode`: the content is right, the mode is not the one the file's mark asks for.
enum class Verdict : std::uint8_t { pending, good, mode, needed, failed };

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// A digest computed during the scan, recorded in the index once every thread
// is done reading the index.
struct Hashed {
  std::size_t file;  // position in the manifest
  std::uint64_t mtime;
  std::array<char, 64> sha256;
};

// Whether `path` has no empty or "." names, so that the path rule, when it
// accepts it, gives it back unchanged.
bool is_plain(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  if (path == "." || path.starts_with("./") || path.ends_with("/.")) return false;
  return path.find("//") == std::string_view::npos && path.find("/./") == std::string_view::npos;
}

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
  ParallelScan(const fs::path& install_dir, const Manifest& manifest, const LocalIndex& index,
               std::uint64_t index_written, const InstallWalk& walk, ManifestPaths paths,
               std::size_t threads)
      : install_dir_(install_dir),
        install_(install_dir),
        files_(manifest.files),
        index_(index),
        index_written_(index_written),
        walk_(walk),
        paths_checked_(paths == ManifestPaths::checked),
        launch_(manifest.launch),
        marks_(std::any_of(files_.begin(), files_.end(),
                           [](const ManifestFileView& file) { return file.executable(); })),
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
    // A path that passed the rule and has no empty or "." names is its own
    // relative path; any other is put through the rule now.
    std::optional<Result<fs::path>> relative;
    if (!paths_checked_ || !is_plain(file.path)) {
      relative = safe_relative_path(file.path);
      if (!*relative) return fail(i, Failure{i, std::move(*relative).error(), nullptr});
    }
    // The index was last written in manifest order, when the same release
    // was scanned or installed, so file `i` is usually its entry `i`.
    const IndexEntry* cached = index_.find(file.path, i);
    // What the walk saw stands for a look now where it settles the file
    // without reading it, so that nothing is recorded from it.
    const std::string_view key = relative ? std::string_view((*relative)->native()) : file.path;
    if (const std::optional<InstallWalk::Seen> seen = walk_.seen(key)) {
      if (!seen->regular || seen->size != file.size) return Verdict::needed;
      if (trusted(cached, file.size, seen->mtime)) {
        return verdict_of(cached->sha256, file, seen->mode);
      }
    }
    if (!relative) {
      relative = safe_relative_path(file.path);
      if (!*relative) return fail(i, Failure{i, std::move(*relative).error(), nullptr});
    }
    const std::optional<platform::FileStatus> status = install_.stat_entry(**relative);
    if (!status || !status->regular || status->size != file.size) return Verdict::needed;
    const std::uint64_t mtime = index_mtime(status->mtime);
    if (trusted(cached, file.size, mtime)) return verdict_of(cached->sha256, file, status->mode);
    // Opened without following a link at the file's own name: a link put
    // there since the look above is not the file either.
    auto opened = platform::open_regular_file(install_dir_ / **relative);
    if (!opened) {
      const int error = opened.error().error_number;
      if (error == ELOOP || error == EINVAL) return Verdict::needed;
      return fail(i, Failure{i, Error(ErrorCode::disk, opened.error().description()), nullptr});
    }
    auto hashed = lane.hasher.digest(std::move(opened->fd));
    if (!hashed) {
      return fail(i, Failure{i, platform::to_error(ErrorCode::disk, hashed.error()), nullptr});
    }
    Hashed& h = lane.hashed.emplace_back(Hashed{i, mtime, {}});
    std::copy_n(hashed->data(), std::min(hashed->size(), h.sha256.size()), h.sha256.data());
    return verdict_of(*hashed, file, status->mode);
  }

  Verdict verdict_of(std::string_view digest, const ManifestFileView& file,
                     std::uint32_t mode) const {
    if (!equals_ignoring_ascii_case(digest, file.sha256)) return Verdict::needed;
    // A system without modes reports none, and has nothing to mend.
    if (mode == 0 || platform::program_mode(mode, file.executable()) == mode) return Verdict::good;
    // Bits are taken away only where the release marks its programs, and
    // never from the client program, which play makes runnable for
    // releases from before the marks.
    if (!file.executable() && (!marks_ || file.path == launch_)) return Verdict::good;
    return Verdict::mode;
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
  const LocalIndex& index_;  // read by every thread, so not changed until record_into
  const std::uint64_t index_written_;
  const InstallWalk& walk_;
  const bool paths_checked_;
  const std::string_view launch_;
  const bool marks_;  // the release marks some file as a program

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
  if (threads == 0) threads = platform::usable_cores();
  return std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(files, 1));
}

}  // namespace

std::string_view InstallWalk::Folder::name(std::size_t i) const {
  // Each name is followed by a NUL, which the next one starts after.
  const std::size_t begin = i == 0 ? 0 : files[i - 1].name_end + 1;
  return std::string_view(names).substr(begin, files[i].name_end - begin);
}

std::optional<InstallWalk::Seen> InstallWalk::seen(std::string_view relative) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view folder_path =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  const std::string_view name = relative.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const auto found = by_path_.find(folder_path);
  if (found == by_path_.end()) return std::nullopt;
  const Folder& folder = folders_[found->second];
  // Binary search over the names, which lie in byte order.
  std::size_t low = 0, high = folder.files.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (folder.name(mid) < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // A name the folder did not list was not there; a folder is listed
  // among its parent's folders, not its files: neither is a regular file.
  if (low == folder.files.size() || folder.name(low) != name) return Seen{};
  const File& file = folder.files[low];
  if (file.size == kNotLooked) return std::nullopt;
  if (file.size == kNoFile) return Seen{};
  return Seen{true, file.size, file.mtime, file.mode};
}

namespace {

// The folders of an install still to be listed, shared by the threads of a
// walk: each takes the next folder, lists it, hands its folders back here
// and then looks at its files. The walk ends when no folder is left and no
// thread is listing one.
class FolderQueue {
 public:
  FolderQueue(std::size_t limit, const std::atomic<bool>* stop) : limit_(limit), stop_(stop) {
    pending_.emplace_back();  // the install folder itself
  }

  // The next folder to list; nothing once the walk is over.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (given_up_ || stopped() || listed_ >= limit_) pending_.clear();
      if (!pending_.empty()) {
        std::string path = std::move(pending_.front());
        pending_.pop_front();
        ++listing_;
        return path;
      }
      if (listing_ == 0) return std::nullopt;
      more_.wait(lock);
    }
  }

  // Ends the listing of a folder taken: the number of names in it, and the
  // folders among them still to be listed.
  void listed(std::size_t names, std::vector<std::string> folders) {
    {
      std::lock_guard lock(mutex_);
      listed_ += names;
      for (std::string& folder : folders) pending_.push_back(std::move(folder));
      --listing_;
    }
    more_.notify_all();
  }

  // Ends the walk early, from a thread that failed (out of memory, most
  // likely) after taking a folder, and before telling its listing when
  // `told` is false.
  void give_up(bool told) {
    {
      std::lock_guard lock(mutex_);
      given_up_ = true;
      if (!told) --listing_;
    }
    more_.notify_all();
  }

  bool stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  const std::atomic<bool>* const stop_;
  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::string> pending_;  // first in, first out: breadth first
  std::size_t listing_ = 0;          // folders taken and not yet listed
  std::size_t listed_ = 0;           // names listed so far
  bool given_up_ = false;
};

}  // namespace

InstallWalk walk_install(const fs::path& install_dir, const EngineOptions& options,
                         const std::atomic<bool>* stop) {
  // Twice as many names as the index could list: an entry takes some 100
  // bytes of its text or more.
  std::size_t limit = 1024;
  {
    std::error_code ec;
    const std::uintmax_t index_size = fs::file_size(local_index_path(install_dir), ec);
    if (!ec) limit += static_cast<std::size_t>(std::min<std::uintmax_t>(index_size / 50, 1u << 30));
  }
  const platform::FolderHandle install(install_dir);
  FolderQueue queue(limit, stop);
  const std::size_t threads = std::max<std::size_t>(
      options.scan_threads == 0 ? platform::usable_cores() : options.scan_threads, 1);
  std::vector<std::vector<InstallWalk::Folder>> lanes(threads);

  // Lists one folder, hands its folders to the queue (`told` says when) and
  // looks at its files from a handle on it, so that the system resolves one
  // name per file.
  const auto walk_folder = [&](std::string path, std::size_t lane, bool& told) {
    const platform::FolderHandle handle(install, path);
    std::optional<std::vector<platform::FolderHandle::Listed>> listed = handle.list();
    if (!listed) {
      told = true;
      queue.listed(0, {});  // its files are looked at one by one later
      return;
    }
    // Files in byte order, to be found by binary search.
    std::sort(listed->begin(), listed->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    InstallWalk::Folder folder;
    std::vector<std::string> folders;
    std::size_t bytes = 0;
    for (const platform::FolderHandle::Listed& entry : *listed) bytes += entry.name.size() + 1;
    folder.names.reserve(bytes);
    folder.files.reserve(listed->size());
    for (platform::FolderHandle::Listed& entry : *listed) {
      if (entry.folder) {
        // No manifest path leads into the bookkeeping folder, in any case.
        if (path.empty() && is_bookkeeping_name(entry.name)) continue;
        folders.push_back(path.empty() ? std::move(entry.name) : path + "/" + entry.name);
      } else {
        folder.names += entry.name;
        // A folder whose names pass 4 GiB is listed no further.
        if (folder.names.size() > std::numeric_limits<std::uint32_t>::max()) break;
        folder.files.push_back(InstallWalk::File{static_cast<std::uint32_t>(folder.names.size()), 0,
                                                 InstallWalk::kNotLooked, 0});
        folder.names += '\0';  // so that each name can be handed to the system as it lies
      }
    }
    const std::size_t names = listed->size();  // folders count too: a tree of them is no cheaper
    listed.reset();
    told = true;
    queue.listed(names, std::move(folders));
    for (std::size_t i = 0; i < folder.files.size(); ++i) {
      if (i % 256 == 0 && queue.stopped()) break;
      InstallWalk::File& file = folder.files[i];
      const auto status = handle.stat_entry(folder.name(i).data());
      if (status && status->regular) {
        file.size = status->size;
        file.mtime = index_mtime(status->mtime);
        file.mode = status->mode;
      } else {
        file.size = InstallWalk::kNoFile;
      }
    }
    folder.path = std::move(path);
    lanes[lane].push_back(std::move(folder));
  };
  // Lists folders and looks at their files until none is left. A thread
  // that fails ends the whole walk, whose folders not walked are then
  // looked at file by file by the scan.
  const auto walk_folders = [&](std::size_t lane) {
    while (std::optional<std::string> path = queue.take()) {
      bool told = false;
      try {
        walk_folder(std::move(*path), lane, told);
      } catch (...) {
        queue.give_up(told);
      }
    }
  };
  {
    ParallelFor group(threads, threads - 1,
                      [&](std::size_t, std::size_t lane) { walk_folders(lane); });
    while (group.help()) {
    }
    group.wait();
  }

  InstallWalk walk;
  for (auto& lane : lanes) {
    for (InstallWalk::Folder& folder : lane) {
      walk.files_ += folder.files.size();
      walk.folders_.push_back(std::move(folder));
    }
  }
  // The table views the paths where they now stay.
  walk.by_path_.reserve(walk.folders_.size());
  for (std::size_t i = 0; i < walk.folders_.size(); ++i) {
    walk.by_path_.emplace(walk.folders_[i].path, i);
  }
  return walk;
}

Result<ScanResult> verify_scan(const fs::path& install_dir, const Manifest& manifest,
                               EventSink& events, const EngineOptions& options, const Clock& clock,
                               std::optional<std::uint64_t> signed_serial) {
  return verify_scan(walk_install(install_dir, options), install_dir, manifest, events, options,
                     clock, signed_serial);
}

ScanIndex read_scan_index(const fs::path& install_dir) {
  ScanIndex read;
  read.index = read_local_index(install_dir);
  // Index times are whole seconds, so a file rewritten within the second its
  // entry was recorded in (a download renamed over it by an update that then
  // failed or was killed) still shows the recorded size and time. Entries
  // stamped in the second the index was written, or later, are therefore
  // hashed again instead of trusted.
  std::error_code ec;
  const auto written = fs::last_write_time(local_index_path(install_dir), ec);
  if (!ec) read.written = index_mtime(written);
  // Such an entry is dropped here, not only passed over: an index written
  // again in a later second, by a scan that did not read the file (its size
  // showed it needed) or by an update that did not place it, would carry it
  // on and then vouch for it.
  std::vector<std::string_view> unsure;
  for (const auto& [path, entry] : read.index.files) {
    if (entry.mtime >= read.written) unsure.push_back(path);
  }
  for (const std::string_view path : unsure) read.index.files.erase(path);
  return read;
}

Result<ScanResult> verify_scan(const InstallWalk& walk, const fs::path& install_dir,
                               const Manifest& manifest, EventSink& events,
                               const EngineOptions& options, const Clock& clock,
                               std::optional<std::uint64_t> signed_serial, ManifestPaths paths,
                               std::optional<ScanIndex> read) {
  if (!read) read = read_scan_index(install_dir);
  LocalIndex& index = read->index;
  const std::uint64_t index_written = read->written;
  if (signed_serial) {
    NORWEN_TRY(refuse_rollback(index.serial, *signed_serial));
    index.serial = std::max(index.serial.value_or(0), *signed_serial);
  }
  ScanResult result;
  ScanThrottle throttle(clock, options.progress_interval);
  {
    ParallelScan scan(install_dir, manifest, index, index_written, walk, paths,
                      scan_threads(options, manifest.files.size()));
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
        case Verdict::mode:
          // The mark is part of the manifest, not of the content: mended
          // here, without a download; a file whose mode cannot be set is
          // fetched again and placed with it.
          if (auto relative = safe_relative_path(file.path);
              relative && platform::set_program_mode(install_dir / *relative, file.executable())) {
            result.modes_mended.emplace_back(file.path);
            break;
          }
          [[fallthrough]];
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
