// Reading files: piece by piece through a descriptor, or whole into a buffer
// laid out for the JSON readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

// A file read from start to end through its descriptor, into the caller's
// buffer; no stdio buffer adds a copy. Other processes may read, write or
// delete the file meanwhile: POSIX opens never lock.
class InputFile {
 public:
  // Opens `path`, closing any file held before, and tells the system that it
  // will be read in order. Fails with the error of open, without a context.
  Result<void, OsError> open(const std::filesystem::path& path);
  bool is_open() const { return fd_.valid(); }

  // Reads up to `size` bytes into `data`; 0 at the end of the file. Fails
  // with the error of the read, without a context; an interrupted read is
  // retried.
  Result<std::size_t, OsError> read(void* data, std::size_t size);

  // The file's length now. Fails with the error of fstat, without a context.
  Result<std::uint64_t, OsError> size() const;

 private:
  UniqueFd fd_;
};

// The JSON readers (simdjson) may read this many bytes past the end of a
// text; read_file leaves that room, zero-filled, behind what it read.
inline constexpr std::size_t kFileTextPadding = 64;

// A whole file's bytes, followed by kFileTextPadding zero bytes.
struct FileText {
  std::unique_ptr<char[]> data;  // never null once read
  std::size_t size = 0;          // the file's bytes
  std::size_t capacity = 0;      // at least size + kFileTextPadding

  std::string_view view() const { return {data.get(), size}; }
};

// Reads the file at `path` to its end, however much it grew since it was
// opened. Fails with "<path>: <description>" when it cannot be opened or a
// read fails (a folder fails with "Is a directory").
Result<FileText, OsError> read_file(const std::filesystem::path& path);

}  // namespace norwen::platform
