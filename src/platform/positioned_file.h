// A file read and written at given offsets, so that two threads can fill
// different parts of one file at once (pread and pwrite move no shared
// position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

// Reads into `buffer` from `offset` of the file open on `fd` until it is
// full or the file ends, moving no position; returns how many bytes were
// read. Fails with the error of the read.
Result<std::size_t, OsError> read_fully_at(int fd, std::uint64_t offset, std::span<char> buffer);

class PositionedFile {
 public:
  PositionedFile() = default;
  // Reads and writes the file open on `fd`.
  explicit PositionedFile(UniqueFd fd) : fd_(std::move(fd)) {}

  // Opens an existing file for reading, to be read from start to end. Fails
  // with the error of open, without a context.
  Result<void, OsError> open_for_reading(const std::filesystem::path& path);
  // Creates or truncates `path` for writing and reading back. Fails with the
  // error of open, without a context.
  Result<void, OsError> create(const std::filesystem::path& path);
  bool is_open() const { return fd_.valid(); }

  // Reads into `buffer` from `offset` until it is full or the file ends;
  // returns how many bytes were read. Fails with the error of the read.
  Result<std::size_t, OsError> read_at(std::uint64_t offset, std::span<char> buffer) const;
  // Writes all of `data` at `offset`. Fails with the error of the write.
  Result<void, OsError> write_at(std::uint64_t offset, std::string_view data) const;

  // Cuts the file to its first `size` bytes. Fails with the error of
  // ftruncate.
  Result<void, OsError> keep_first(std::uint64_t size) const;
  // Closes the file. Fails with the error that close reported; the file is
  // closed either way.
  Result<void, OsError> close();

 private:
  UniqueFd fd_;
};

}  // namespace norwen::platform
