// The one shared state record of the launcher, always used through its mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "release/manifest.h"
#include "updater/kept_plan.h"

namespace norwen {

// What the last successful check accepted.
struct RemoteManifest {
  Manifest manifest;
  std::string address;  // the absolute URL the manifest was fetched from
};

// What the last successful check found missing or changed.
struct PendingFiles {
  std::vector<ManifestFile> files;
  std::uint64_t bytes = 0;
};

class LauncherState {
 public:
  struct Data {
    std::optional<RemoteManifest> remote;
    std::optional<PendingFiles> pending;
    // The plan the last successful check made of `pending`, when it had to
    // cut installed files for it; taken by the next update, which carries
    // it out while it still holds.
    std::optional<KeptPlan> plan;
    bool updating = false;
  };

  // The record, locked for as long as the guard lives.
  class Guard {
   public:
    Data* operator->() { return data_; }
    Data& operator*() { return *data_; }

   private:
    friend class LauncherState;
    Guard(std::mutex& m, Data* data) : lock_(m), data_(data) {}
    std::unique_lock<std::mutex> lock_;
    Data* data_;
  };

  Guard lock() { return Guard(mutex_, &data_); }

 private:
  std::mutex mutex_;
  Data data_;
};

}  // namespace norwen
