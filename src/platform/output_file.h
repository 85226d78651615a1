// A file written through its descriptor, for writers that hand over whole
// buffers, where a stdio buffer would only add copies.
#pragma once

#include <filesystem>
#include <string_view>

namespace norwen::platform {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { close(); }

  // Creates or truncates `path`; returns 0 or the errno of the failure.
  int open(const std::filesystem::path& path);
  bool is_open() const { return fd_ >= 0; }

  // Writes all of `data`; returns 0 or the errno of the failed write.
  int write(std::string_view data);

  // Flushes the file's data to disk; returns 0 or the errno of the failure.
  int sync();

  // Closes the file; returns 0 or the errno that close reported.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace norwen::platform
