// The content-defined chunker that the publisher and the launcher both cut
// files with. A pure function of bytes: a cut depends only on the bytes near
// it, so inserting or removing bytes moves the cuts next to the change and no
// others, and the two sides agree on every cut when they agree on the
// parameters.
//
// The algorithm is FastCDC's (Xia et al., 2016/2020): a gear hash, h = (h << 1)
// + gear[byte], whose bit k depends on the last k + 1 bytes; a cut after a
// byte where the hash's high bits are all zero; no cut before `min` bytes; a
// harder test (more bits) before `avg` bytes and an easier one after it
// ("normalised chunking", level 1), which draws sizes close to `avg`; a forced
// cut at `max` bytes. The gear table is fixed (splitmix64 from a fixed seed)
// and is part of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norwen {

struct ChunkerParams {
  std::uint32_t min = 0;  // no chunk but a file's last is shorter
  std::uint32_t avg = 0;  // a power of two; the size chunks gather around
  std::uint32_t max = 0;  // no chunk is longer

  bool operator==(const ChunkerParams&) const = default;
};

// The hash looks at the last 64 bytes, so a chunk's first cut is tested no
// sooner than 64 bytes into it.
inline constexpr std::uint32_t kChunkerMinOfMin = 64;
// Bounds on what a manifest may ask for: a launcher buffers one chunk's worth
// of bytes at a time per request, so `max` bounds its memory.
inline constexpr std::uint32_t kChunkerMaxOfMax = 8u << 20;

// True when the parameters can be cut with: kChunkerMinOfMin <= min < avg <
// max <= kChunkerMaxOfMax, avg a power of two.
bool chunker_params_supported(const ChunkerParams& params);

// The length of the chunk that starts at `data[0]`. `data` holds at least
// `max` bytes, or everything up to the end of the input. The answer is
// between 1 and data.size() (0 for empty data), at least `min` unless the
// input ends sooner, and at most `max`. `params` must be supported.
std::size_t next_chunk_size(const ChunkerParams& params, std::span<const unsigned char> data);

// Every chunk's length, in order, for input held whole in memory. For tests
// and small inputs; files go through ChunkStream.
std::vector<std::size_t> chunk_sizes(const ChunkerParams& params,
                                     std::span<const unsigned char> data);

// Cuts an input that arrives in pieces, holding at most a few `max` bytes of
// it at a time:
//
//   ChunkStream cut(params);
//   for (;;) {
//     while (auto chunk = cut.next()) use(*chunk);
//     if (cut.ended()) break;
//     std::span<unsigned char> room = cut.room();
//     cut.filled(read_into(room));  // 0 at the end of the input
//   }
class ChunkStream {
 public:
  explicit ChunkStream(const ChunkerParams& params);

  // The next whole chunk, or nothing until more input arrives (or the input
  // has ended and every chunk was taken). The view is good until the next
  // call of any member.
  std::optional<std::span<const unsigned char>> next();
  // Where to put more input; never empty while the input has not ended.
  std::span<unsigned char> room();
  // Takes `count` bytes written at the start of room(); 0 ends the input.
  void filled(std::size_t count);
  // True once the input has ended and next() has handed out the last chunk.
  bool ended() const { return at_end_ && begin_ == end_; }

 private:
  ChunkerParams params_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of the bytes read
  bool at_end_ = false;
};

}  // namespace norwen
