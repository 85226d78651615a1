// Which chunks of a file's new chunk list the installed older version of the
// file already holds, and where: reading the disk is far cheaper than the
// network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"
#include "release/chunk_list.h"
#include "release/chunker.h"

namespace norwen {

struct ChunkSources {
  static constexpr std::uint64_t kMissing = std::numeric_limits<std::uint64_t>::max();
  // Per chunk of the list, in order: where the old file holds the same bytes
  // (same size and SHA-256), or kMissing.
  std::vector<std::uint64_t> offsets;
  std::uint64_t reused_bytes = 0;  // the sizes of the chunks found, summed
};

// Cuts the file at `path` as the publisher cut the new one (`params`),
// hashes each piece and notes where each chunk of `chunks` lies in it.
// Holds a few chunks of the file at a time and, per chunk of the list, 12
// bytes. Fails with the error of opening or reading the file. Throws as
// platform::Sha256 does.
Result<ChunkSources, platform::OsError> find_chunks_in_file(const std::filesystem::path& path,
                                                            const ChunkerParams& params,
                                                            std::span<const ChunkRef> chunks);

}  // namespace norwen
