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

class ChunkPublisher {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;
  // Whether the object is already there (an object of another size fails).
  using ObjectPresent =
      std::function<Result<bool>(const std::filesystem::path& object, std::uint64_t size)>;

  // `digests` are the files' whole SHA-256s from the hashing phase.
  ChunkPublisher(std::span<const BuildFile> files, std::span<const std::string> digests,
                 const ChunkerParams& params);

  // The files that get a chunk list, and their bytes.
  std::size_t files_to_cut() const { return chunked_.size(); }
  std::uint64_t bytes_to_cut() const;
  // Cuts and hashes the k-th of them, counting the bytes it reads; calls for
  // different k may run at once. Fails with `disk` when the file cannot be
  // read, and with the publisher's "changed while it was being published"
  // error when its bytes are no longer those hashed.
  Status cut(std::size_t k, const CountBytes& count_bytes);

  // After every cut: the lists, by file entry.
  ChunkLists lists() const;

  // After every cut: decides which distinct chunks need an object of their
  // own below `objects_dir` and adds them to the summary's counts. A chunk
  // that is also a whole file is that file's object; one already there is
  // kept.
  Status plan_objects(const std::filesystem::path& objects_dir, const ObjectPresent& present,
                      PublishSummary& summary);
  std::size_t objects_to_write() const { return to_write_.size(); }
  std::uint64_t bytes_to_write() const;
  // Writes the k-th new object from its file, checking that the bytes are
  // still the chunk's (temporary name, then a rename that never replaces).
  // Calls for different k may run at once.
  Status write_object(std::size_t k, const std::filesystem::path& objects_dir,
                      const CountBytes& count_bytes) const;

 private:
  struct Object {
    Sha256Bytes sha256;
    std::size_t file;  // into files_
    std::uint64_t offset;
    std::uint64_t size;
  };

  std::span<const BuildFile> files_;
  std::span<const std::string> digests_;
  ChunkerParams params_;
  std::vector<std::size_t> chunked_;           // indices of the files cut
  std::vector<std::vector<ChunkRef>> chunks_;  // per entry of chunked_
  std::vector<Object> to_write_;
};

}  // namespace norwen::publish
