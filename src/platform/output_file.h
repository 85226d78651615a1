// A file written through its descriptor, for writers that hand over whole
// buffers, where a stdio buffer would only add copies.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

class OutputFile {
 public:
  // Creates or truncates `path`, closing any file held before. Fails with
  // the error of open, without a context.
  Result<void, OsError> open(const std::filesystem::path& path);
  bool is_open() const { return fd_.valid(); }

  // Writes all of `data`. Fails with the error of the write that failed.
  Result<void, OsError> write(std::string_view data);

  // Flushes the file's data to disk. Fails with the error of fdatasync.
  Result<void, OsError> sync();

  // Closes the file. Fails with the error that close reported; the file is
  // closed either way.
  Result<void, OsError> close();

 private:
  UniqueFd fd_;
};

}  // namespace norwen::platform
