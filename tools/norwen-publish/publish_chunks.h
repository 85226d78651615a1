// The publisher's side of chunked releases (--chunks): every file of at
// least 1 MiB cut into content-defined chunks with the chunker the launcher
// uses, the lists for the manifest, and each distinct chunk stored as an
// object of its own beside the whole files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "build_folder.h"
#include "publish.h"
#include "release/chunk_list.h"
#include "release/chunker.h"

namespace norwen::publish {

// The sizes "MIN,AVG,MAX" names, when the chunker can cut with them.
std::optional<ChunkerParams> parse_chunk_sizes(std::string_view text);

// What lies in the store at an object's name: nothing, the object itself, or
// anything else (other bytes, a link, a FIFO), which is replaced.
enum class ObjectState { absent, intact, damaged };

class ChunkPublisher {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;

  // `files` were listed below `root`, and are read again from there without
  // following links; `digests` are their whole SHA-256s from the hashing
  // phase.
  ChunkPublisher(const std::filesystem::path& root, std::span<const BuildFile> files,
                 std::span<const std::string> digests, const ChunkerParams& params);

  // The files that get a chunk list, and their bytes.
  std::size_t files_to_cut() const { return chunked_.size(); }
  std::uint64_t bytes_to_cut() const;
  // Cuts and hashes the k-th of them, counting the bytes it reads; calls for
  // different k may run at once. Fails with `disk` when the file cannot be
  // read, and with the publisher's "changed while it was being published"
  // error when its bytes are no longer those hashed.
  Status cut(std::size_t k, const CountBytes& count_bytes);

  // After every cut: the lists, by file entry, each with its chunks'
  // compressed sizes (`form`: the length of a chunk's zstd object, when it
  // has one) when any chunk of it has one.
  using ChunkForm = std::function<std::optional<std::uint64_t>(const ChunkRef& chunk)>;
  ChunkLists lists(const ChunkForm& form = {}) const;

  // After every cut: the distinct chunks that need an object of their own
  // (a chunk that is also a whole file is that file's object), to be
  // examined in the store: their digests and sizes.
  void collect_objects();
  std::size_t objects() const { return candidates_.size(); }
  std::string object_sha256(std::size_t k) const;
  std::uint64_t object_size(std::size_t k) const { return candidates_[k].size; }
  // The build file that holds the k-th collected chunk, and where.
  const BuildFile& object_file(std::size_t k) const { return files_[candidates_[k].file]; }
  std::uint64_t object_offset(std::size_t k) const { return candidates_[k].offset; }
  std::uint64_t objects_bytes() const;
  // With the state found for each collected object: keeps the intact ones
  // and plans to write the others, a damaged one in place of what is there
  // (reported by its name below `out_dir`); adds to the summary's counts.
  void plan_writes(std::span<const ObjectState> states, const std::filesystem::path& objects_dir,
                   const std::filesystem::path& out_dir, PublishSummary& summary);
  std::size_t objects_to_write() const { return to_write_.size(); }
  std::uint64_t bytes_to_write() const;
  // Writes the k-th planned object from its file, checking that the bytes
  // are still the chunk's (temporary name, then a rename). Calls for
  // different k may run at once.
  Status write_object(std::size_t k, const std::filesystem::path& objects_dir,
                      const CountBytes& count_bytes) const;

 private:
  struct Object {
    Sha256Bytes sha256;
    std::size_t file;  // into files_
    std::uint64_t offset;
    std::uint64_t size;
    bool replace = false;  // what is there is damaged
  };

  std::filesystem::path root_;
  std::span<const BuildFile> files_;
  std::span<const std::string> digests_;
  ChunkerParams params_;
  std::vector<std::size_t> chunked_;           // indices of the files cut
  std::vector<std::vector<ChunkRef>> chunks_;  // per entry of chunked_
  std::vector<Object> candidates_;
  std::vector<Object> to_write_;
};

}  // namespace norwen::publish
