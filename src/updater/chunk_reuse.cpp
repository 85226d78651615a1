/*
 * Finds which chunks of a new file's list already lie in an installed file, by cutting that file
 * with the same parameters and matching the pieces by digest and size. The finder built here opens
 * the installed file, bounds the read with cut_limit and hands the descriptor to find_chunks,
 * which alternates between draining finished pieces and reading more input. The result holds one
 * offset per list position, to which the finder adds the identity and size of the file it cut. A
 * failed open, a failed read or an exception all come out of the finder as an empty optional.
 */
#include "updater/chunk_reuse.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/file_beneath.h"
#include "platform/sha256.h"

namespace norwen {
namespace {

// A read of the installed file, between two looks at the progress.
constexpr std::size_t kReadSize = 1 << 20;

// Equal digests are ordered by size, so two refs match only when both agree.
bool digest_less(const ChunkRef& a, const ChunkRef& b) {
  const int order = std::memcmp(a.sha256.data(), b.sha256.data(), a.sha256.size());
  return order < 0 || (order == 0 && a.size < b.size);
}

// Compares positions in a list with a chunk, by the chunks they name.
struct ByDigest {
  std::span<const ChunkRef> chunks;
  // Both argument orders are needed: std::equal_range compares element with key and key with
  // element.
  bool operator()(std::uint32_t a, const ChunkRef& b) const { return digest_less(chunks[a], b); }
  bool operator()(const ChunkRef& a, std::uint32_t b) const { return digest_less(a, chunks[b]); }
};

}  // namespace

std::uint64_t cut_limit(std::uint64_t new_size, const ChunkerParams& params) {
  return 2 * new_size + params.max;
}

Result<InstalledChunks, platform::OsError> find_chunks(const platform::PositionedFile& file,
                                                       const ChunkerParams& params,
                                                       std::span<const ChunkRef> chunks,
                                                       std::uint64_t limit,
                                                       const std::function<void()>& progress) {
  InstalledChunks found;
  found.offsets.assign(chunks.size(), InstalledChunks::kMissing);
  // Counts list positions, not distinct chunks, so a chunk named three times takes three off when
  // found. An empty list starts at zero and nothing is read.
  std::size_t missing = chunks.size();
  // The list's positions ordered by digest, to look each piece up in.
  std::vector<std::uint32_t> by_digest(chunks.size());
  std::iota(by_digest.begin(), by_digest.end(), 0u);
  std::sort(by_digest.begin(), by_digest.end(),
            [&](std::uint32_t a, std::uint32_t b) { return digest_less(chunks[a], chunks[b]); });

  ChunkStream cut(params);
  std::uint64_t read_offset = 0;
  std::uint64_t chunk_offset = 0;
  while (missing > 0) {
    while (const auto piece = cut.next()) {
      platform::Sha256 digest;
      digest.update(piece->data(), piece->size());
      const std::optional<Sha256Bytes> bytes = parse_digest_hex(digest.finish());
      const ChunkRef key{bytes.value_or(Sha256Bytes{}), piece->size()};
      const auto [first, last] =
          std::equal_range(by_digest.begin(), by_digest.end(), key, ByDigest{chunks});
      for (auto it = first; it != last; ++it) {
        // The first place found in the installed file is kept; a later identical piece changes
        // neither the offset nor the counts.
        if (found.offsets[*it] != InstalledChunks::kMissing) continue;
        found.offsets[*it] = chunk_offset;
        // Counted per position: a 64 KiB chunk named three times adds 192 KiB.
        found.reused_bytes += piece->size();
        --missing;
      }
      // Advances for unmatched pieces too, since the offset is the piece's place in the installed
      // file.
      chunk_offset += piece->size();
    }
    if (cut.ended()) break;
    const std::span<unsigned char> room = cut.room();
    // Clamped so the unsigned subtraction cannot wrap. With a limit of 21 MiB and 20.5 MiB read,
    // 0.5 MiB is left, which then caps the next read.
    const std::uint64_t left = limit - std::min(limit, read_offset);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>({room.size(), kReadSize, left}));
    std::size_t n = 0;
    if (want > 0) {
      auto got =
          file.read_at(read_offset, std::span<char>(reinterpret_cast<char*>(room.data()), want));
      if (!got) return std::move(got).error();
      n = *got;
    }
    // Past the limit the input ends here: what the cutter holds is cut as
    // the last pieces.
    read_offset += n;
    // Zero bytes, from the limit or the end of the file, tell the cutter the input is over; the
    // next pass drains its last pieces and then leaves through ended().
    cut.filled(n);
    if (progress) progress();
  }
  return found;
}

namespace {

// The finder for `install_dir`, calling `on_read` with the file after each
// read of it (or never, when empty).
ChunkFinder finder_reporting(const std::filesystem::path& install_dir,
                             std::function<void(const ManifestFile&)> on_read,
                             CutObserver observe) {
  // The folder and both callbacks are held by value, so the finder can outlive the arguments it
  // was made from.
  return [install_dir, on_read = std::move(on_read), observe = std::move(observe)](
             const ManifestFile& file, const std::filesystem::path& relative,
             const ChunkerParams& params,
             std::span<const ChunkRef> chunks) -> std::optional<InstalledChunks> {
    try {
      auto opened = platform::open_regular_file(install_dir / relative);
      if (!opened) return std::nullopt;
      if (observe) observe(file.path);
      // Taken from the opened file before its descriptor is moved away, so they describe the very
      // file that is cut.
      const platform::FileIdentity identity = opened->identity;
      const std::uint64_t size = opened->size;
      const platform::PositionedFile source(std::move(opened->fd));
      std::function<void()> progress;
      if (on_read) progress = [&] { on_read(file); };
      auto found = find_chunks(source, params, chunks, cut_limit(file.size, params), progress);
      if (!found) return std::nullopt;
      found->source = identity;
      found->source_size = size;
      return std::move(*found);
    } catch (...) {
      // A digest that cannot be taken finds nothing; the file comes whole.
      return std::nullopt;
    }
  };
}

}  // namespace

// The tracker is captured by reference and must outlive the returned finder.
ChunkFinder installed_chunk_finder(const std::filesystem::path& install_dir,
                                   ProgressTracker& tracker, CutObserver observe) {
  return finder_reporting(
      install_dir, [&tracker](const ManifestFile& file) { tracker.report(file.path, false); },
      std::move(observe));
}

ChunkFinder installed_chunk_finder(const std::filesystem::path& install_dir, CutObserver observe) {
  return finder_reporting(install_dir, nullptr, std::move(observe));
}

}  // namespace norwen
