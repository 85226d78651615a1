// A folder served under /launcher/ the way a static web server serves a
// release, single byte ranges included, on the scripted loopback server,
// which keeps every request.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "support/loopback_server.h"

namespace norwen::testing {

class FolderServer {
 public:
  explicit FolderServer(std::filesystem::path root);

  // The address of the folder: the manifest root of the release in it.
  std::string root() const { return server_.url("/launcher/"); }
  LoopbackServer& server() { return server_; }
  // From now on `path` (a request path) answers `bytes` instead of its file.
  void replace(const std::string& path, std::string bytes);
  // How often each object (a path under /launcher/windows/files/) was asked
  // for, in requests from number `from` on.
  std::map<std::string, int> objects_requested(std::size_t from) const;

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> replaced_;
  LoopbackServer server_;
};

}  // namespace norwen::testing
