// A folder served under /launcher/ the way a static web server serves a
// release, on the scripted loopback server, which keeps every request:
// each file with an entity tag of its size and content, byte ranges and
// conditions answered as static_file does.
#pragma once

#include <filesystem>
#include <functional>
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
  // Called for every answer before it goes out (from the server's
  // threads); it may change the response in any way.
  using Fault = std::function<void(const Request&, Response&)>;
  void set_fault(Fault fault);
  // How often each object (a path under /launcher/windows/files/) was asked
  // for, in requests from number `from` on.
  std::map<std::string, int> objects_requested(std::size_t from) const;

 private:
  Response answer(const Request& request);

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> replaced_;
  Fault fault_;
  LoopbackServer server_;
};

}  // namespace norwen::testing
