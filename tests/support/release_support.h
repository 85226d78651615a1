// Whole-program fixtures for the reliability tests: a release served from a
// loopback server (with a hook that can spoil any answer), a snapshot of a
// folder tree, and the promises an install folder must keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace norwen::testing {

// A release under "/launcher": the manifest at /launcher/windows/manifest.json
// and every file by content address under /launcher/windows/files/.
class ReleaseServer {
 public:
  ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // What NORWEN_MANIFEST_ROOT is set to.
  std::string root() const { return server_.url("/launcher"); }
  LoopbackServer& server() { return server_; }

  // Files of the next published manifest, in order; `add` replaces a file of
  // the same manifest path.
  void add(const std::string& path, const std::string& content);
  void remove(const std::string& path);
  void clear_files();
  void set_launch(std::string launch) { launch_ = std::move(launch); }
  void set_obsolete(std::vector<std::string> paths) { obsolete_ = std::move(paths); }
  void set_status_url(std::string url) { status_url_ = std::move(url); }
  // The manifest document of the files above.
  std::string document(const std::string& version) const;
  void publish(const std::string& version) { publish_document(document(version)); }
  // Serves any text as the manifest. File contents stay served once added.
  void publish_document(std::string text);

  // Called for every answer before it goes out (from the server's threads);
  // it may change the response in any way.
  using Fault = std::function<void(const Request&, Response&)>;
  void set_fault(Fault fault);

  // The content of each path in the published manifest.
  std::map<std::string, std::string> contents() const;

 private:
  Response answer(const Request& request);

  LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> files_;  // path, content
  std::map<std::string, std::string> by_digest_;            // served by content address
  std::string launch_ = "bin/client";
  std::vector<std::string> obsolete_;
  std::string status_url_;
  std::string manifest_;
  Fault fault_;
};

// One entry of a folder tree as lstat and the content see it.
struct TreeEntry {
  char type = '?';  // 'f' file, 'd' folder, 'l' link, 'o' other
  std::uint64_t size = 0;
  unsigned mode = 0;    // permission bits
  std::string content;  // a file's SHA-256, a link's target
  bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntry>;  // by path relative to the root

// Every entry under `root` without following links, leaving out the subtrees
// at `skip` (absolute paths).
TreeSnapshot snapshot_tree(const std::filesystem::path& root,
                           const std::vector<std::filesystem::path>& skip = {});
// What was created, changed or deleted between two snapshots; empty if none.
std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after);

// Broken promises of an install folder: an index.json that does not parse,
// or a file whose size and time the index vouches for (in an entry older than
// the index file) but whose content has another digest. When `settled` (after
// an update that succeeded) also any ".norwen-part" or index.json.tmp left
// behind. Empty when all are kept.
std::vector<std::string> install_problems(const std::filesystem::path& install_dir, bool settled);

// Whether the install folder holds exactly `contents` at their manifest paths.
std::string install_mismatch(const std::filesystem::path& install_dir,
                             const std::map<std::string, std::string>& contents);

}  // namespace norwen::testing
