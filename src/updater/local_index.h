// The local install index, ".norwen/index.json" in the install folder: the
// digest cache of the verification scan and the record of the installed
// version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norwen {

// When a file had this size and last-write time, its content had this digest.
// `sha256` is a view: into the index that holds the entry, or, for an entry
// about to be inserted, into text the caller keeps alive until insert()
// returns (insert copies it).
struct IndexEntry {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // whole seconds since 1970-01-01 UTC, see index_mtime
  std::string_view sha256;  // 64 hex digits; written in lower case

  bool operator==(const IndexEntry&) const = default;
};

// The index's entries by manifest path, held compactly: an index can list a
// hundred thousand files. The path and digest texts live in one arena of
// large blocks, the entries in one array, and an open-addressed table of
// array positions finds them, so no entry costs an allocation of its own.
// The table can also own the text it was read from and view the texts that
// lie in it instead of copying them.
class IndexFiles {
 public:
  using value_type = std::pair<std::string_view, IndexEntry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  IndexFiles() = default;
  IndexFiles(const IndexFiles& other);
  IndexFiles& operator=(const IndexFiles& other);
  // A moved-from table is empty and usable.
  IndexFiles(IndexFiles&& other) noexcept;
  IndexFiles& operator=(IndexFiles&& other) noexcept;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // In insertion order, except that erase() moves the last entry into the
  // erased one's place.
  const_iterator begin() const { return records_.begin(); }
  const_iterator end() const { return records_.end(); }

  const IndexEntry* find(std::string_view path) const;
  // The same, looking first at the entry in position `hint` of the order
  // above: a caller that walks paths in the order the index was written
  // finds each there, with no hashing and no jump through the table.
  const IndexEntry* find(std::string_view path, std::size_t hint) const;
  // Copy `path` and the entry's digest in, unless they lie in the adopted
  // text (see adopt_source). emplace keeps an entry already recorded under
  // `path` and answers false; insert_or_assign replaces it.
  bool emplace(std::string_view path, const IndexEntry& entry);
  void insert_or_assign(std::string_view path, const IndexEntry& entry);
  // The number of entries removed, 0 or 1.
  std::size_t erase(std::string_view path);
  // Room for `count` entries without growing the table.
  void reserve(std::size_t count);
  // Bulk loading, as a reader does: load() adds an entry without looking for
  // one under the same path and without the table; finish_load() then builds
  // the table in one pass that fetches slots ahead of their use, and drops
  // every entry after the first under one path. Nothing else may be called
  // between the first load() and finish_load(). A table far larger than the
  // caches costs a miss per entry otherwise.
  void load(std::string_view path, const IndexEntry& entry);
  void finish_load();
  // Takes ownership of `text` (`size` bytes); emplace and insert_or_assign
  // then view the path and digest texts that lie inside it, copying only
  // texts from elsewhere.
  void adopt_source(std::unique_ptr<char[]> text, std::size_t size);

  // The same entries under the same paths, in any order.
  bool operator==(const IndexFiles& other) const;

 private:
  static constexpr std::uint64_t kEmpty = 0;

  std::string_view keep(std::string_view text);
  // The slot holding `path`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view path, std::uint64_t hash) const;
  void grow_for(std::size_t count);
  // An empty table with room for `count` entries.
  static std::vector<std::uint64_t> empty_slots(std::size_t count);

  std::vector<value_type> records_;
  // Per slot: 0 when empty, else the high 32 bits of the path's hash over the
  // record's position + 1. Linear probing, at most 70 % full: a million
  // entries then take 16 MiB of slots rather than 32, and the fewer cache
  // misses took a million-file index read from about 460 to 380 ms.
  std::vector<std::uint64_t> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;  // the arena
  std::unique_ptr<char[]> source_;               // see adopt_source
  std::size_t source_size_ = 0;
  char* free_ = nullptr;
  std::size_t free_size_ = 0;
};

struct LocalIndex {
  std::string version;  // empty when no index could be read
  IndexFiles files;     // keyed by the manifest path exactly as written
  // The highest serial of a signed release that a check accepted for this
  // install, so that an older one is refused later. An extra member of the
  // file, written only when known: older launchers skip it, and an index
  // that cannot be read forgets it.
  std::optional<std::uint64_t> serial;

  // The entry recorded under `manifest_path` (byte for byte, case-sensitive),
  // or nullptr. The pointer is good until the index next changes.
  const IndexEntry* find(std::string_view manifest_path) const;
  // The same, looking first at position `hint` (see IndexFiles::find).
  const IndexEntry* find(std::string_view manifest_path, std::size_t hint) const;
  // Records `entry` under `manifest_path`, replacing any earlier entry.
  void insert(std::string_view manifest_path, const IndexEntry& entry);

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
// when it names a regular file of exactly `size` bytes (a symbolic link at its
// own name is not one; folders on the way are followed); nothing when the
// file is missing, unreadable, a link, something else, or of another length. One stat per file, so
// that walks over many files stay cheap.
std::optional<std::uint64_t> indexable_mtime(const platform::FolderHandle& install,
                                             const std::filesystem::path& relative,
                                             std::uint64_t size);

}  // namespace norwen
