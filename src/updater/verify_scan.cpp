#include "updater/verify_scan.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "platform/file_status.h"
#include "platform/sha256.h"
#include "release/install_path.h"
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

}  // namespace

Result<ScanResult> verify_scan(const fs::path& install_dir, const Manifest& manifest,
                               AppHandle& app, const EngineOptions& options,
                               const ProgressClock& clock) {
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
  const platform::FolderHandle install(install_dir);
  ScanResult result;
  ScanThrottle throttle(clock, options.progress_interval);
  std::uint64_t examined = 0;

  for (const ManifestFile& file : manifest.files) {
    if (throttle.due()) {
      UpdateProgress progress;
      progress.phase = "verify";
      progress.files_done = examined;
      progress.files_total = manifest.files.size();
      progress.current = file.path;
      send_progress(app, progress);
    }
    NORWEN_ASSIGN_OR_RETURN(const fs::path relative, safe_relative_path(file.path));
    bool good = false;
    if (const std::optional<std::uint64_t> mtime = indexable_mtime(install, relative, file.size)) {
      std::string computed;
      std::string_view digest;
      const IndexEntry* cached = index.find(file.path);
      if (cached != nullptr && cached->size == file.size && cached->mtime == *mtime &&
          cached->mtime < index_written) {
        digest = cached->sha256;
      } else {
        auto hashed = platform::sha256_file(install_dir / relative);
        if (!hashed) return Error(ErrorCode::disk, hashed.error().text());
        computed = std::move(*hashed);
        index.insert(file.path, IndexEntry{file.size, *mtime, computed});
        digest = computed;
      }
      good = equals_ignoring_ascii_case(digest, file.sha256);
    }
    if (!good) {
      result.needed.push_back(file);
      result.needed_bytes = saturating_add(result.needed_bytes, file.size);
    }
    ++examined;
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
