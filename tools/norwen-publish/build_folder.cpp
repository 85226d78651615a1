/*
 * Walks the build folder depth first and stops at the first entry that a release cannot hold.
 * list_build_folder resolves the root and starts Walker::walk, which checks the names in one
 * folder and passes each entry to visit; visit resolves links, then records a file or calls walk
 * for a folder. Two locations travel together, the path as reached and the one with links
 * resolved, because the manifest needs the former and the containment and loop checks the latter.
 */
#include "build_folder.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/utf8.h"
#include "release/install_layout.h"
#include "release/install_path.h"

namespace norwen::publish {
namespace fs = std::filesystem;

std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// The path may be the very name that is not UTF-8, so ill-formed bytes are replaced before it
// enters the message.
Error refuse(std::string_view path, std::string_view reason) {
  return Error(ErrorCode::bad_manifest, "cannot publish " +
                                            quoted_literal(utf8::replace_ill_formed(path)) + ": " +
                                            std::string(reason));
}

Error disk_error(const fs::path& path, const std::error_code& ec) {
  return Error(ErrorCode::disk, path.string() + ": " + ec.message());
}

// Compares text only, so both paths must already be canonical. The separator test keeps
// "/srv/build-old" from counting as inside "/srv/build"; a root of "/" already ends in one.
bool is_inside(const fs::path& root, const fs::path& target) {
  const std::string& r = root.native();
  const std::string& t = target.native();
  return t == r ||
         (t.size() > r.size() && t.starts_with(r) && (r.ends_with('/') || t[r.size()] == '/'));
}

std::string_view kind_name(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe, not a regular file";
    case fs::file_type::socket:
      return "a socket, not a regular file";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device, not a regular file";
    default:
      return "not a regular file";
  }
}

class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  BuildListing listing;

  // `dir` is where to read the folder, `real` its location with every link
  // resolved, `prefix` its manifest path ("" or "a/b/").
  Status walk(const fs::path& dir, const fs::path& real, const std::string& prefix) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().native());
    }
    // A failed open or increment ends the loop above, so this one check covers both and a partial
    // list is never used.
    if (ec) return disk_error(dir, ec);
    // Directory order is unspecified; sorting makes the same folder report the same refusal on
    // every run.
    std::sort(names.begin(), names.end());
    // The top folder has an empty prefix and is not reported, which also keeps size() - 1 from
    // wrapping.
    if (names.empty() && !prefix.empty()) {
      listing.empty_folders.push_back(prefix.substr(0, prefix.size() - 1));
    }

    // One map per folder, so equal names in different folders do not clash. "README" and "Readme"
    // both fold to "readme", and the second is refused.
    std::map<std::string, std::string> folded;
    stack_.push_back(real);
    for (const std::string& name : names) {
      const std::string path = prefix + name;
      if (!utf8::is_valid(name)) return refuse(path, "the name is not UTF-8 text");
      const auto [other, fresh] = folded.emplace(fold_case(name), name);
      if (!fresh) {
        return refuse(path, "the name differs from \"" + other->second +
                                "\" only in letter case, and players' file systems may "
                                "not tell them apart");
      }
      // Only the top level is checked; deeper folders may use the name.
      if (prefix.empty() && is_bookkeeping_name(name)) {
        return refuse(path,
                      "the launcher keeps its own records in " + std::string(kBookkeepingFolder));
      }
      if (const auto flaw = windows_name_flaw(name)) return refuse(path, *flaw);
      // Names of the launcher's own temporaries are kept out of releases.
      if (has_part_suffix(name)) {
        return refuse(path, "the launcher gives its temporary files names that end in \"" +
                                std::string(kPartSuffix) + "\"");
      }
      NORWEN_TRY(visit(dir / name, real / name, path));
    }
    stack_.pop_back();
    return {};
  }

 private:
  Status visit(const fs::path& entry, const fs::path& real, const std::string& path) {
    std::error_code ec;
    // Looks at the entry itself without following it, as otherwise a link could not be told from
    // its target.
    const fs::file_status link_status = fs::symlink_status(entry, ec);
    if (ec) return disk_error(entry, ec);
    fs::path resolved = real;
    fs::file_status status = link_status;
    if (fs::is_symlink(link_status)) {
      resolved = fs::canonical(entry, ec);
      if (ec == std::errc::too_many_symbolic_link_levels) {
        return refuse(path, "a symbolic link that loops");
      }
      if (ec) return refuse(path, "a symbolic link that leads nowhere");
      // A link to the root itself passes here and is caught by the stack check below.
      if (!is_inside(root_, resolved)) {
        return refuse(
            path, "a symbolic link that leads out of the build folder, to " + resolved.string());
      }
      status = fs::status(resolved, ec);
      if (ec) return disk_error(entry, ec);
    }

    if (fs::is_directory(status)) {
      // Only the folders now being walked are on the stack. A link to one of them would recurse
      // without end, while a link to a sibling folder is followed and its files are listed again
      // under the link's path.
      if (std::find(stack_.begin(), stack_.end(), resolved) != stack_.end()) {
        return refuse(path, "a symbolic link to a folder that contains it");
      }
      return walk(entry, resolved, path + "/");
    }
    if (!fs::is_regular_file(status)) return refuse(path, kind_name(status.type()));
    // The launcher's own rule decides which names a release may hold.
    if (!safe_relative_path(path)) return refuse(path, "the launcher's path rule rejects the name");
    const std::uintmax_t size = fs::file_size(resolved, ec);
    if (ec) return disk_error(entry, ec);
    auto identity = platform::file_identity(resolved);
    if (!identity) return Error(ErrorCode::disk, identity.error().text());
    const std::uintmax_t links = fs::hard_link_count(resolved, ec);
    if (ec) return disk_error(entry, ec);
    // If data/cur.bin links to v2.bin beside it, path is "data/cur.bin" and real is "data/v2.bin".
    listing.files.push_back(
        {path, entry, size, resolved.lexically_relative(root_).generic_string(), *identity, links});
    return {};
  }

  fs::path root_;
  std::vector<fs::path> stack_;  // the real folders being walked, outermost first
};

}  // namespace

Result<BuildListing> list_build_folder(const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  if (ec) return disk_error(root, ec);
  if (!fs::is_directory(real, ec)) {
    return Error(ErrorCode::disk, root.string() + ": not a folder");
  }
  Walker walker(real);
  walker.listing.root = real;
  NORWEN_TRY(walker.walk(real, real, ""));
  // The walk's order is not byte order of whole paths: folder "a" is visited before "a.txt", yet
  // "a.txt" sorts before "a/x" because '.' precedes '/'.
  std::sort(walker.listing.files.begin(), walker.listing.files.end(),
            [](const BuildFile& a, const BuildFile& b) { return a.path < b.path; });
  return std::move(walker.listing);
}

}  // namespace norwen::publish
