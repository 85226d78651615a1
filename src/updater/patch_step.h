// The plan's step for a file made by a binary patch (release/patch_list.h)
// from the content its installed older version holds, and how the plan
// finds that content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_beneath.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "release/manifest.h"
#include "release/patch_list.h"
#include "updater/route_cost.h"

namespace norwen {

// What the installed file at a path holds: its content's digest, and which
// file it was.
struct InstalledContent {
  std::string sha256;  // 64 lower-case hex digits
  platform::FileIdentity identity;
  std::uint64_t size = 0;
};

// What the installed file at `relative` (the target of `file`) holds;
// nothing when there is no regular file there or it cannot be read.
using ContentFinder = std::function<std::optional<InstalledContent>(
    const ManifestFile& file, const std::filesystem::path& relative)>;

// The finder for `install_dir`: opens the file without following a link at
// its name and takes its digest from the local index when the entry is
// trusted as the verification scan trusts it (same size and time, recorded
// before the index was written), else hashes it.
ContentFinder installed_content_finder(const std::filesystem::path& install_dir);

// The file made from its installed older version by `patch`: the patch
// object fetched, applied with the installed file as its base, and the
// result checked and placed as any fetched file is.
struct PatchFromInstalled {
  FilePatch patch;
  // The installed file that holds the base: the patch is applied to that
  // very file only.
  platform::FileIdentity source;
  std::uint64_t source_size = 0;
  // The file's chunk list and its chunker, when the release has one: where
  // the file goes when the patch fails, before the whole object.
  std::span<const ChunkRef> chunks;
  std::optional<ChunkerParams> params;

  // One request of the patch's bytes.
  RouteCost cost() const { return RouteCost{1, patch.size}; }
  bool operator==(const PatchFromInstalled& other) const {
    return patch == other.patch && source == other.source && source_size == other.source_size &&
           chunks.data() == other.chunks.data() && chunks.size() == other.chunks.size() &&
           params == other.params;
  }
};

// The release's patches by target content.
class PatchesByTarget {
 public:
  explicit PatchesByTarget(const Manifest& manifest);
  bool empty() const { return by_target_.empty(); }
  // The patches that make the content `sha256` (either case).
  std::span<const FilePatch* const> to(std::string_view sha256) const;

 private:
  std::unordered_map<std::string, std::vector<const FilePatch*>> by_target_;
};

// The patch of `patches` that makes `file` from what `find` says its
// installed file at `relative` holds, when there is one; nothing when no
// patch makes it, no file is installed there, or it holds another content.
// `find` is called only for a file some patch makes.
std::optional<PatchFromInstalled> installed_patch(const PatchesByTarget& patches,
                                                  const ManifestFile& file,
                                                  const std::filesystem::path& relative,
                                                  const ContentFinder& find);

}  // namespace norwen
