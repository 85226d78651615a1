// A folder of the run's own below OUT_DIR, where new objects wait until the
// manifest that declares them has passed the launcher's rules.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace norwen::publish {

class ScratchDir {
 public:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  // Removes the folder and what is left in it, once made.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Makes the folder anew: what a run that was cut short left there is of
  // no use. Fails with "disk: <folder>: <reason>".
  Status make();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool made_ = false;
};

}  // namespace norwen::publish
