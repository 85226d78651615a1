// Files seen through memory mappings, for work that reads far back and
// forth in large files (a binary patch refers to any part of the file it
// applies to, and to everything it has made so far): the system pages the
// bytes in and out of the page cache as they are touched, so none of it is
// read into the process's own memory.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

// The first `size` bytes of the file open on a descriptor, read-only.
// A file that shrinks under the mapping makes a read past its new end raise
// SIGBUS: read a file others may write through read_guarded
// (platform/mapping_guard.h).
class MappedFile {
 public:
  MappedFile() = default;
  // Maps `size` bytes of the file open (for reading) on `fd`; the descriptor
  // may be closed afterwards. An empty file maps to no bytes. Fails with the
  // error of mmap.
  static Result<MappedFile, OsError> map(const UniqueFd& fd, std::uint64_t size);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const char> bytes() const { return {static_cast<const char*>(data_), size_}; }
  // Tells the system that the bytes of [offset, offset + size) are not
  // needed soon: their pages leave this process's resident memory and are
  // read back from the file when touched again.
  void release(std::uint64_t offset, std::uint64_t size) const;

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file of a fixed size written through a shared mapping: the file open
// (for reading and writing) on a descriptor is given all its blocks first,
// so that a full disk fails here and never while the mapping is written.
class MappedOutput {
 public:
  MappedOutput() = default;
  // Sizes the file open on `fd` to `size` bytes (at least 1), reserving its
  // blocks, and maps it for writing. Fails with the error of fallocate
  // (ENOSPC for a full disk), ftruncate or mmap.
  static Result<MappedOutput, OsError> create(const UniqueFd& fd, std::uint64_t size);
  MappedOutput(MappedOutput&& other) noexcept;
  MappedOutput& operator=(MappedOutput&& other) noexcept;
  MappedOutput(const MappedOutput&) = delete;
  MappedOutput& operator=(const MappedOutput&) = delete;
  ~MappedOutput();

  std::span<char> bytes() const { return {static_cast<char*>(data_), size_}; }
  // As MappedFile::release: what was written stays in the file and reads
  // back when touched again.
  void release(std::uint64_t offset, std::uint64_t size) const;
  // Unmaps the file; what was written is the file's, to be closed and
  // renamed as any written file is.
  void unmap();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace norwen::platform
