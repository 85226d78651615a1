#include "release/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace norwen {
namespace {

// splitmix64 from a fixed seed: 256 well-mixed 64-bit values. Changing one
// would move every cut, so the table is part of the chunker's name.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6e6f7277656e2d31;  // "norwen-1"
  for (std::uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = make_gear_table();

// The gear hash's bit k depends on the last k + 1 bytes: the top bits see the
// whole 64-byte window, so the tests look at those.
constexpr std::uint64_t top_bits(unsigned count) {
  return count == 0 ? 0 : ~std::uint64_t{0} << (64 - count);
}

constexpr unsigned kWindow = 64;
// Normalised chunking, level 1: one bit harder before avg, one easier after.
// Level 2 draws sizes closer still to avg, but a cut then depends more on
// where its chunk began, so after an edit the cuts take longer to fall back
// into step: on the benchmark's edits it fetched 17 % more (docs/delta-updates.md).
constexpr unsigned kNormalisation = 1;

}  // namespace

bool chunker_params_supported(const ChunkerParams& p) {
  return p.min >= kChunkerMinOfMin && p.min < p.avg && p.avg < p.max && p.max <= kChunkerMaxOfMax &&
         std::has_single_bit(p.avg);
}

std::size_t next_chunk_size(const ChunkerParams& p, std::span<const unsigned char> data) {
  const std::size_t size = data.size();
  if (size <= p.min) return size;
  const std::size_t limit = std::min<std::size_t>(size, p.max);
  const std::size_t normal = std::min<std::size_t>(limit, p.avg);
  const unsigned bits = static_cast<unsigned>(std::countr_zero(p.avg));
  const std::uint64_t hard = top_bits(bits + kNormalisation);
  const std::uint64_t easy = top_bits(bits - kNormalisation);
  const unsigned char* bytes = data.data();
  // The window before `min` is hashed but not tested, so a cut depends on
  // the 64 bytes before it and not on where its chunk began.
  std::uint64_t h = 0;
  std::size_t i = p.min - kWindow;
  for (; i < p.min; ++i) h = (h << 1) + kGear[bytes[i]];
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[bytes[i]];
    if ((h & hard) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    h = (h << 1) + kGear[bytes[i]];
    if ((h & easy) == 0) return i + 1;
  }
  return limit;
}

std::vector<std::size_t> chunk_sizes(const ChunkerParams& params,
                                     std::span<const unsigned char> data) {
  std::vector<std::size_t> sizes;
  while (!data.empty()) {
    const std::size_t n = next_chunk_size(params, data);
    sizes.push_back(n);
    data = data.subspan(n);
  }
  return sizes;
}

ChunkStream::ChunkStream(const ChunkerParams& params)
    // Room for a few chunks, so that the tail moved to the front before a
    // read is short next to the read.
    : params_(params), buffer_(std::max<std::size_t>(4 * std::size_t{params.max}, 4u << 20)) {}

std::optional<std::span<const unsigned char>> ChunkStream::next() {
  const std::size_t held = end_ - begin_;
  if (held == 0 || (!at_end_ && held < params_.max)) return std::nullopt;
  const std::span<const unsigned char> data(buffer_.data() + begin_, held);
  const std::size_t n = next_chunk_size(params_, data);
  begin_ += n;
  return data.first(n);
}

std::span<unsigned char> ChunkStream::room() {
  if (at_end_) return {};
  if (buffer_.size() - end_ < params_.max) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return std::span<unsigned char>(buffer_.data() + end_, buffer_.size() - end_);
}

void ChunkStream::filled(std::size_t count) {
  if (count == 0) {
    at_end_ = true;
    return;
  }
  end_ += count;
}

}  // namespace norwen
