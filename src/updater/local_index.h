// The local install index, ".norwen/index.json" in the install folder: the
// digest cache of the verification scan and the record of the installed
// version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace norwen {

// When a file had this size and last-write time, its content had this digest.
struct IndexEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970-01-01 UTC, see index_mtime
  std::string sha256;       // 64 hex digits; written in lower case

  bool operator==(const IndexEntry&) const = default;
};

struct LocalIndex {
  // Lookup by string_view without building a std::string per query.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Files = std::unordered_map<std::string, IndexEntry, PathHash, std::equal_to<>>;

  std::string version;  // empty when no index could be read
  Files files;          // keyed by the manifest path exactly as written

  // The entry recorded under `manifest_path` (byte for byte, case-sensitive),
  // or nullptr.
  const IndexEntry* find(std::string_view manifest_path) const;
  // Records `entry` under `manifest_path`, replacing any earlier entry.
  void insert(std::string manifest_path, IndexEntry entry);

  bool operator==(const LocalIndex&) const = default;
};

// Where the index and its temporary copy live inside the install folder.
std::filesystem::path local_index_path(const std::filesystem::path& install_dir);
std::filesystem::path local_index_temp_path(const std::filesystem::path& install_dir);

// The index encoded in `text`: the empty index when any reading rule is
// broken (wrong types, numbers that are not non-negative 64-bit integers, a
// byte-order mark, anything after the document, nesting deeper than
// kMaxJsonDepth).
LocalIndex parse_local_index(std::string_view text);

// The index of `install_dir`. Never fails: a missing, unreadable or malformed
// file reads as the empty index, and the file is left as it is.
LocalIndex read_local_index(const std::filesystem::path& install_dir);

// Writes `index` compactly to ".norwen/index.json.tmp", creating the folders
// above it, and renames it onto ".norwen/index.json". Fails with "disk: <OS
// description>" (or the JSON writer's description for text that is not valid
// UTF-8); a failed write leaves the previous index.json untouched.
Status write_local_index(const std::filesystem::path& install_dir, const LocalIndex& index);

// A last-write time as the index records it: whole seconds since 1970-01-01
// UTC, fractions dropped, 0 for times before 1970.
std::uint64_t index_mtime(std::filesystem::file_time_type time);
std::uint64_t index_mtime(std::chrono::sys_seconds time);

namespace platform {
class FolderHandle;
}

// The last-write time to record for `relative` inside the open install folder
// when it names a regular file (after following links) of exactly `size`
// bytes; nothing when the file is missing, unreadable, something else, or of
// another length. One stat per file, so that walks over many files stay cheap.
std::optional<std::uint64_t> indexable_mtime(const platform::FolderHandle& install,
                                             const std::filesystem::path& relative,
                                             std::uint64_t size);

}  // namespace norwen
