/*
 * Writes a file piece by piece through a descriptor, or replaces a target as a whole by way of a
 * temporary. Both atomic overloads end in one routine that opens the temporary, lets a callback
 * fill it, syncs it if asked, closes it and renames it over the target. The target's name is
 * touched only by that last step, so an earlier failure or a callback that gives up leaves the old
 * content in place. The descriptor calls report bare errno values; the atomic path adds the file
 * name to them.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>

#include "platform/file_system.h"
#include "platform/positioned_file.h"

namespace norwen::platform {
namespace {

// The suffix is appended to the whole name, so the temporary lies in the target's own directory
// and the rename stays within one file system. A random value of 0x2f turns "a.json" into
// "a.json.tmp-0000002f"; those 13 characters and the terminator fit the 16-byte buffer.
std::filesystem::path random_temp_path(const std::filesystem::path& target) {
  std::random_device device;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, ".tmp-%08x", static_cast<unsigned>(device()));
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

OsError about(OsError error, const std::filesystem::path& path) {
  error.context = path.string();
  return error;
}

// Removes the temporary it holds when the write does not end with it renamed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // Until this is called the path is empty and the destructor removes nothing.
  void hold(const std::filesystem::path& path) { path_ = path; }
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

Result<AtomicWriteOutcome, OsError> write_atomically(const std::filesystem::path& target,
                                                     const std::filesystem::path& temp_path,
                                                     const FileFiller& fill,
                                                     const AtomicWriteOptions& options) {
  // Declared first, so the file is closed before the temporary is removed.
  TempFile temp;
  OutputFile file;
  // Only a temporary that this call created is ever removed.
  if (auto opened = file.open(temp_path); !opened) return about(opened.error(), temp_path);
  temp.hold(temp_path);
  // The early return closes the file and unlinks the temporary through the two destructors.
  if (!fill(file)) return AtomicWriteOutcome::abandoned;
  if (options.sync) {
    if (auto synced = file.sync(); !synced) return about(synced.error(), temp_path);
  }
  // Closed by hand because a close can still report a failed write, which must stop the rename.
  if (auto closed = file.close(); !closed) return about(closed.error(), temp_path);
  if (options.sync) {
    if (auto synced = sync_file_system(temp_path); !synced) return synced.error();
  }
  if (options.keep_existing) {
    NORWEN_ASSIGN_OR_RETURN(const bool renamed, rename_no_replace(temp_path, target));
    // The temporary is still held here, so it is removed and the existing target stays.
    if (!renamed) return AtomicWriteOutcome::existing_kept;
  } else if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return os_error(errno, target.string());
  }
  // The temporary's name is gone after the rename; letting go keeps the destructor from unlinking
  // whatever may take that name later.
  temp.renamed();
  return AtomicWriteOutcome::placed;
}

}  // namespace

Result<void, OsError> OutputFile::open(const std::filesystem::path& path) {
  (void)close();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  fd_.reset(fd);
  return {};
}

Result<void, OsError> OutputFile::write(std::string_view data) {
  // One call may accept only part of the data: if 4 of 10 bytes are taken, the next round offers
  // the other 6. After an error, the parts already accepted stay in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<FileStatus, OsError> OutputFile::status() const {
  std::optional<FileStatus> status = descriptor_status(fd_.get());
  if (!status) return os_error(errno);
  return *status;
}

Result<void, OsError> OutputFile::reserve(std::uint64_t size) {
  // fallocate rejects a length of zero with EINVAL, so nothing to reserve counts as success.
  if (size == 0) return {};
  // Linux's own call: glibc's posix_fallocate would write zeros through a
  // file system that cannot reserve.
  while (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
    // Without support the reservation is simply skipped, and a full disk then shows up in a later
    // write.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

Result<void, OsError> OutputFile::sync() {
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

Result<void, OsError> OutputFile::keep_first(std::uint64_t size) {
  const auto at = static_cast<off_t>(size);
  while (::ftruncate(fd_.get(), at) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  // ftruncate leaves the file offset alone. After 100 bytes cut to 40, the next write would
  // otherwise land at 100 and leave 60 zero bytes between.
  if (::lseek(fd_.get(), at, SEEK_SET) < 0) return os_error(errno);
  return {};
}

Result<std::size_t, OsError> OutputFile::read_at(std::uint64_t offset,
                                                 std::span<char> buffer) const {
  return read_fully_at(fd_.get(), offset, buffer);
}

Result<void, OsError> OutputFile::close() {
  if (const int error = fd_.close()) return os_error(error);
  return {};
}

Result<AtomicWriteOutcome, OsError> write_file_atomically(const std::filesystem::path& target,
                                                          const FileFiller& fill,
                                                          const AtomicWriteOptions& options) {
  return write_atomically(target, options.temp.empty() ? random_temp_path(target) : options.temp,
                          fill, options);
}

Result<AtomicWriteOutcome, OsError> write_file_atomically(const std::filesystem::path& target,
                                                          std::string_view text,
                                                          const AtomicWriteOptions& options) {
  const std::filesystem::path temp_path =
      options.temp.empty() ? random_temp_path(target) : options.temp;
  // The callback can answer only true or false, so the write's error travels out through this
  // variable. It is checked before the outcome, which would otherwise say just "abandoned".
  std::optional<OsError> failure;
  const auto fill = [&](OutputFile& file) {
    if (auto written = file.write(text); !written) failure = std::move(written).error();
    return !failure;
  };
  auto outcome = write_atomically(target, temp_path, fill, options);
  if (failure) return about(*failure, temp_path);
  return outcome;
}

}  // namespace norwen::platform
