// Small fixtures shared by the test programs of every layer: nothing here
// needs more than the standard library and GoogleTest.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norwen::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime and restores the earlier value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whole-file helpers; they fail the current test on an I/O error.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// A command-line program run in-process, with both of its streams captured.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Calls `run` with two in-memory streams and keeps what it wrote to them.
CliRun capture_cli(const std::function<int(std::FILE* out, std::FILE* err)>& run);

}  // namespace norwen::testing
