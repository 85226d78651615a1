/*
 * Finds which chunks of a wanted list already exist in a file on disk. The list's positions are
 * sorted by digest, then the file is read front to back through a ChunkStream, and each piece it
 * cuts is hashed and looked up by binary search. A match stores the piece's offset under the list
 * position, so the result keeps the list's order.
 */
#include "updater/chunk_reuse.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/positioned_file.h"
#include "platform/sha256.h"

namespace norwen {
namespace {

bool digest_less(const ChunkRef& a, const ChunkRef& b) {
  const int order = std::memcmp(a.sha256.data(), b.sha256.data(), a.sha256.size());
  // Size breaks ties, so two chunks are equivalent only when digest and size both agree.
  return order < 0 || (order == 0 && a.size < b.size);
}

// Compares positions in a list with a chunk, by the chunks they name.
struct ByDigest {
  std::span<const ChunkRef> chunks;
  // equal_range compares in both directions, hence two overloads; both must keep the order used
  // for the sort.
  bool operator()(std::uint32_t a, const ChunkRef& b) const { return digest_less(chunks[a], b); }
  bool operator()(const ChunkRef& a, std::uint32_t b) const { return digest_less(a, chunks[b]); }
};

}  // namespace

Result<ChunkSources, platform::OsError> find_chunks_in_file(const std::filesystem::path& path,
                                                            const ChunkerParams& params,
                                                            std::span<const ChunkRef> chunks) {
  ChunkSources found;
  found.offsets.assign(chunks.size(), ChunkSources::kMissing);
  // The list's positions ordered by digest, to look each piece up in.
  std::vector<std::uint32_t> by_digest(chunks.size());
  std::iota(by_digest.begin(), by_digest.end(), 0u);
  std::sort(by_digest.begin(), by_digest.end(),
            [&](std::uint32_t a, std::uint32_t b) { return digest_less(chunks[a], chunks[b]); });

  platform::PositionedFile file;
  if (auto opened = file.open_for_reading(path); !opened) return std::move(opened).error();
  ChunkStream cut(params);
  std::uint64_t read_offset = 0;
  std::uint64_t chunk_offset = 0;
  for (;;) {
    while (const auto piece = cut.next()) {
      platform::Sha256 digest;
      digest.update(piece->data(), piece->size());
      const std::optional<Sha256Bytes> bytes = parse_digest_hex(digest.finish());
      const ChunkRef key{bytes.value_or(Sha256Bytes{}), piece->size()};
      const auto [first, last] =
          std::equal_range(by_digest.begin(), by_digest.end(), key, ByDigest{chunks});
      for (auto it = first; it != last; ++it) {
        // The first place found wins. A chunk listed twice fills both positions and adds its size
        // twice.
        if (found.offsets[*it] != ChunkSources::kMissing) continue;
        found.offsets[*it] = chunk_offset;
        found.reused_bytes += piece->size();
      }
      // Unmatched pieces count too: after pieces of 300 and 500 bytes, the next starts at 800.
      chunk_offset += piece->size();
    }
    if (cut.ended()) break;
    const std::span<unsigned char> room = cut.room();
    auto n =
        file.read_at(read_offset, std::span<char>(reinterpret_cast<char*>(room.data()),
                                                  std::min<std::size_t>(room.size(), 1 << 20)));
    if (!n) return std::move(n).error();
    read_offset += *n;
    // A count of 0 is passed on as well; the loop leaves only through ended() or a read error.
    cut.filled(*n);
  }
  return found;
}

}  // namespace norwen
