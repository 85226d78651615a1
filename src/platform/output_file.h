// Writing files: through a descriptor, for writers that hand over whole
// buffers, and atomically, under a temporary name renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/file_status.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

// A file written through its descriptor, where a stdio buffer would only add
// copies.
class OutputFile {
 public:
  // Creates or truncates `path`, closing any file held before. Fails with
  // the error of open, without a context.
  Result<void, OsError> open(const std::filesystem::path& path);
  // Writes through `fd` from now on, closing any file held before.
  void adopt(UniqueFd fd) { fd_ = std::move(fd); }
  bool is_open() const { return fd_.valid(); }

  // Writes all of `data`. Fails with the error of the write that failed.
  Result<void, OsError> write(std::string_view data);

  // The open file's metadata, read through its descriptor. Fails with the
  // error of fstat.
  Result<FileStatus, OsError> status() const;

  // Reserves room on disk for the file's first `size` bytes, leaving its
  // length as it is: a disk too full for them fails now rather than at a
  // later write, and the writes need no allocation of their own. A file
  // system that cannot reserve is no failure. Fails with the error of
  // fallocate.
  Result<void, OsError> reserve(std::uint64_t size);
  // Flushes the file's data to disk. Fails with the error of fdatasync.
  Result<void, OsError> sync();
  // Keeps only the first `size` bytes of the file and writes on from there.
  // Fails with the error of ftruncate or lseek.
  Result<void, OsError> keep_first(std::uint64_t size);
  // Reads into `buffer` from `offset` until it is full or the file ends
  // (moving no write position); returns how many bytes were read. Fails
  // with the error of the read.
  Result<std::size_t, OsError> read_at(std::uint64_t offset, std::span<char> buffer) const;

  // Closes the file. Fails with the error that close reported; the file is
  // closed either way.
  Result<void, OsError> close();

 private:
  UniqueFd fd_;
};

struct AtomicWriteOptions {
  // Where the text is written before the rename. Empty: beside the target,
  // its name followed by ".tmp-" and eight random hexadecimal digits, so that
  // two writers of one target never share a temporary.
  std::filesystem::path temp;
  // Flush the text (fdatasync), then the whole file system (syncfs), to disk
  // before the rename, so that after a power cut the name never leads to a
  // text cut short. The file system's flush also covers files written before
  // without a flush of their own.
  bool sync = false;
  // Leave a target that already exists as it is instead of replacing it.
  bool keep_existing = false;
};

enum class AtomicWriteOutcome {
  placed,         // the new text is at the target
  existing_kept,  // keep_existing, and the target was already there
  abandoned,      // the filler gave up
};

// Writes the file's text through `file`, which is open on the temporary.
// Answers false to give up; it keeps the reason itself.
using FileFiller = std::function<bool(OutputFile& file)>;

// Writes a file whole or not at all: creates the temporary (options.temp),
// lets `fill` write it, flushes it when options.sync asks, closes it and
// renames it onto `target`, which readers thus see either as it was or with
// the whole new text. The temporary is removed on every failure, when `fill`
// gives up or throws, and when an existing target is kept. The folder must
// exist. Fails with "<temporary>: <description>" when the temporary cannot be
// created, written, flushed or closed, or the file system flushed, and with
// "<target>: <description>" when the rename fails.
Result<AtomicWriteOutcome, OsError> write_file_atomically(const std::filesystem::path& target,
                                                          const FileFiller& fill,
                                                          const AtomicWriteOptions& options = {});

// The same for a text held whole; never abandoned.
Result<AtomicWriteOutcome, OsError> write_file_atomically(const std::filesystem::path& target,
                                                          std::string_view text,
                                                          const AtomicWriteOptions& options = {});

}  // namespace norwen::platform
