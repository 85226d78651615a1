/*
 * Serves a made-up release over loopback HTTP and checks what an updater left on disk.
 * ReleaseServer keeps two stores: the ordered file list that document() turns into a manifest, and
 * contents by digest that answer() serves. Changing the list does not change the manifest being
 * served until a document is published. One mutex guards the state that answer() reads on the
 * server's threads. The other functions compare folder trees, or an install folder with its index
 * or with expected contents, and report differences as text that is empty when there are none.
 */
#include "support/release_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kManifestPath = "/launcher/windows/manifest.json";
constexpr const char* kFilesPrefix = "/launcher/windows/files/";
}  // namespace

ReleaseServer::ReleaseServer() {
  // No route is registered here, so requests fall through to answer() unless a test adds routes
  // through server(). The handler holds `this`, so the object must stay where it is.
  server_.on_other([this](const Request& request) { return answer(request); });
}

void ReleaseServer::add(const std::string& path, const std::string& content) {
  std::lock_guard lock(mutex_);
  // Digests are only ever added. After a replacement or remove(), a client still working from an
  // older manifest can fetch the old content.
  by_digest_[sha256_hex(content)] = content;
  for (auto& [p, c] : files_) {
    if (p == path) {
      // Replacing in place keeps the file's position in the manifest.
      c = content;
      return;
    }
  }
  files_.emplace_back(path, content);
}

void ReleaseServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::erase_if(files_, [&](const auto& f) { return f.first == path; });
}

void ReleaseServer::clear_files() {
  std::lock_guard lock(mutex_);
  files_.clear();
}

std::string ReleaseServer::document(const std::string& version) const {
  std::lock_guard lock(mutex_);
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [path, content] : files_) {
    files.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha256_hex(content)}});
  }
  nlohmann::json doc = {{"format", 1}, {"version", version}, {"launch", launch_}, {"files", files}};
  // Optional keys are left out altogether when unset, rather than written empty.
  if (!obsolete_.empty()) doc["delete"] = obsolete_;
  if (!status_url_.empty()) doc["status_url"] = status_url_;
  return doc.dump();
}

void ReleaseServer::publish_document(std::string text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(text);
}

void ReleaseServer::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::map<std::string, std::string> ReleaseServer::contents() const {
  std::lock_guard lock(mutex_);
  return {files_.begin(), files_.end()};
}

Response ReleaseServer::answer(const Request& request) {
  Response r = Response::text(404, "not found");
  // The hook is copied under the lock and called after it is released, so it may call this
  // object's locking methods without deadlock, and a slow hook does not hold up other answers.
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // Until something is published the manifest is a 404.
    if (request.path == kManifestPath && !manifest_.empty()) {
      r = Response::text(200, manifest_);
    } else if (request.path.starts_with(kFilesPrefix)) {
      // For ".../files/ab/ab12..." `rest` is "ab/ab12...": the part after the slash is the digest
      // to look up, and the folder must equal its first two characters, or the answer stays 404.
      const std::string rest = request.path.substr(std::string_view(kFilesPrefix).size());
      const std::size_t slash = rest.find('/');
      if (slash != std::string::npos) {
        auto it = by_digest_.find(rest.substr(slash + 1));
        if (it != by_digest_.end() && rest.substr(0, slash) == it->first.substr(0, 2)) {
          // As a static server answers: an entity tag, byte ranges.
          r = static_file(it->second, "\"" + it->first.substr(0, 16) + "\"")(request);
        }
      }
    }
    fault = fault_;
  }
  if (fault) fault(request, r);
  return r;
}

TreeSnapshot snapshot_tree(const fs::path& root, const std::vector<fs::path>& skip) {
  TreeSnapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      // Without this the walk would still descend into the skipped folder. Paths compare as
      // spelled, so `skip` entries must begin with `root` as the caller gave it.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    // lstat describes a link itself, where stat would describe its target.
    if (lstat(p.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot lstat " << p;
      continue;
    }
    TreeEntry e;
    // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine rwx bits.
    e.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.content = sha256_hex(read_file(p));
    } else if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.content = fs::read_symlink(p, ec).string();
    } else {
      e.type = 'o';
    }
    out[fs::relative(p, root).string()] = e;
  }
  if (ec) ADD_FAILURE() << "cannot walk " << root << ": " << ec.message();
  return out;
}

std::string tree_changes(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::ostringstream out;
  for (const auto& [path, e] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out << "deleted: " << path << "\n";
    } else if (!(it->second == e)) {
      // Times are not part of an entry, so a file rewritten with the same bytes and mode does not
      // count as changed. A file that became a folder is one change, not a deletion and a
      // creation.
      out << "changed: " << path << "\n";
    }
  }
  for (const auto& [path, e] : after) {
    if (!before.contains(path)) out << "created: " << path << "\n";
  }
  return out.str();
}

std::vector<std::string> install_problems(const fs::path& install_dir, bool settled) {
  std::vector<std::string> problems;
  std::error_code ec;
  const fs::path index_file = local_index_path(install_dir);
  if (fs::exists(index_file, ec)) {
    if (!nlohmann::json::accept(read_file(index_file))) {
      problems.push_back("index.json does not parse");
    }
    // What the index vouches for: entries older than the index itself (the
    // scan hashes the others again).
    const std::uint64_t written = index_mtime(fs::last_write_time(index_file, ec));
    const LocalIndex index = read_local_index(install_dir);
    for (const auto& [path, entry] : index.files) {
      // With the index written at 500, an entry of 499 is checked and one of 500 is not: a file
      // could change again within the same tick and keep its time.
      if (entry.mtime >= written) continue;
      const fs::path file = install_dir / path;
      std::error_code fe;
      if (!fs::is_regular_file(file, fe)) continue;
      const auto size = fs::file_size(file, fe);
      const auto time = fs::last_write_time(file, fe);
      // A different size or time means the index no longer speaks for this file, so its content is
      // not held against it.
      if (fe || size != entry.size || index_mtime(time) != entry.mtime) continue;
      if (sha256_hex(read_file(file)) != entry.sha256) {
        problems.push_back("the index vouches for other content in " + std::string(path));
      }
    }
  }
  if (settled) {
    for (auto it = fs::recursive_directory_iterator(install_dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Temporary files are legitimate while an update is unfinished, which is why this walk runs
      // only when `settled`.
      if (name.ends_with(".norwen-part") || it->path() == local_index_temp_path(install_dir)) {
        problems.push_back("left behind: " + fs::relative(it->path(), install_dir).string());
      }
    }
  }
  return problems;
}

std::string install_mismatch(const fs::path& install_dir,
                             const std::map<std::string, std::string>& contents) {
  std::string out;
  // Goes by the expected paths, so files that `contents` does not name are not reported.
  for (const auto& [path, content] : contents) {
    std::error_code ec;
    if (!fs::is_regular_file(install_dir / path, ec)) {
      out += "missing: " + path + "\n";
    } else if (read_file(install_dir / path) != content) {
      out += "wrong content: " + path + "\n";
    }
  }
  return out;
}

}  // namespace norwen::testing
