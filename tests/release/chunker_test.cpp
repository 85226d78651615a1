/*
 * Feeds generated data to chunk_sizes and ChunkStream and checks which chunk sizes come out. Two
 * helpers carry the edit test: cuts turns a list of sizes into a map from start to size, and
 * new_chunks lines up the maps from before and after an edit. The other tests hold the sizes
 * against the limits in ChunkerParams, against the streamed cut of the same bytes, or against a
 * fixed list. That list is right only as long as random_bytes returns the same bytes for the same
 * arguments.
 */
#include "release/chunker.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "release/chunk_list.h"
#include "support/delta_support.h"

namespace norwen {
namespace {

using testing::random_bytes;

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The chunks of `data` by where they start.
std::map<std::size_t, std::size_t> cuts(const ChunkerParams& p, const std::string& data) {
  std::map<std::size_t, std::size_t> out;
  std::size_t at = 0;
  // The start is stored before the comma moves it on: sizes 300 and 500 give the entries 0:300 and
  // 300:500.
  for (const std::size_t n : chunk_sizes(p, bytes_of(data))) out.emplace(at, n), at += n;
  return out;
}

// How many chunks of `after` are not chunks of `before`, where `after` is
// `before` with `removed` bytes at `at` replaced by `inserted` bytes.
std::size_t new_chunks(const ChunkerParams& p, const std::string& before, const std::string& after,
                       std::size_t at, std::size_t removed, std::size_t inserted) {
  const auto old_cuts = cuts(p, before);
  std::size_t changed = 0;
  for (const auto& [start, size] : cuts(p, after)) {
    std::size_t old_start = start;
    // Past the inserted bytes a start is moved back to where the same byte lay in `before`: with
    // 100 bytes inserted at 1000, a chunk at 5000 is looked up at 4900. The condition also keeps
    // the unsigned subtraction from wrapping below zero.
    if (start >= at + inserted) {
      old_start = start - inserted + removed;
    } else if (start + size > at) {
      ++changed;  // holds edited bytes
      continue;
    }
    const auto it = old_cuts.find(old_start);
    // A chunk that begins at an old cut but ends elsewhere has other content, so the size must
    // match too.
    if (it == old_cuts.end() || it->second != size) ++changed;
  }
  return changed;
}

const ChunkerParams kSmall{64, 256, 1024};

TEST(Chunker, CutsMoveOnlyNearAnEdit) {
  const ChunkerParams p = kDefaultChunkerParams;
  const std::string base = random_bytes(8 << 20, 0x1234567);
  struct Case {
    const char* name;
    std::size_t at, removed;
    std::string inserted;
  } cases[] = {
      {"100 bytes inserted near the start", 1000, 0, std::string(100, 'i')},
      {"100 bytes inserted in the middle", 3 << 20, 0, random_bytes(100, 99)},
      {"5000 bytes removed", 5 << 20, 5000, ""},
      {"one byte removed at the start", 0, 1, ""},
      {"64 KiB overwritten", 2 << 20, 64 << 10, random_bytes(64 << 10, 7)},
      {"1 MiB appended", base.size(), 0, random_bytes(1 << 20, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = base;
    edited.replace(c.at, c.removed, c.inserted);
    // The edit's own chunks change, and the cut after them may; everything
    // further away is cut as before. An overwrite spans a chunk or two more.
    const std::size_t allowed = 3 + (c.removed + c.inserted.size()) / p.min;
    EXPECT_LE(new_chunks(p, base, edited, c.at, c.removed, c.inserted.size()), allowed);
  }
}

TEST(Chunker, SameInputSameCutHoweverItArrives) {
  const std::string data = random_bytes((3 << 20) + 12345, 42);
  for (const ChunkerParams& p : {kDefaultChunkerParams, kSmall}) {
    const std::vector<std::size_t> whole = chunk_sizes(p, bytes_of(data));
    EXPECT_EQ(chunk_sizes(p, bytes_of(data)), whole);
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{65539}, std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      ChunkStream cut(p);
      std::vector<std::size_t> streamed;
      std::size_t fed = 0;
      std::string rejoined;
      // The order of calls matters: take chunks until next gives none, ask ended, and only then
      // fetch room and fill it. Once all data is fed, n becomes 0, and filled(0) is the one sign
      // here that the input is over; the next round drains what is left and leaves the loop.
      for (;;) {
        while (const auto chunk = cut.next()) {
          streamed.push_back(chunk->size());
          rejoined.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        }
        if (cut.ended()) break;
        const auto room = cut.room();
        ASSERT_FALSE(room.empty());
        const std::size_t n = std::min({piece, room.size(), data.size() - fed});
        std::copy_n(data.data() + fed, n, reinterpret_cast<char*>(room.data()));
        fed += n;
        cut.filled(n);
      }
      EXPECT_EQ(streamed, whole);
      // Compared outside EXPECT_EQ, so a mismatch does not print two strings of 3 MiB.
      EXPECT_TRUE(rejoined == data);
    }
  }
}

TEST(Chunker, HonoursMinimumAndMaximum) {
  std::string pattern;
  while (pattern.size() < (2 << 20)) pattern += "abcdefg";
  const struct Input {
    const char* name;
    std::string data;
  } inputs[] = {
      {"random", random_bytes(4 << 20, 3)},
      {"zeros", std::string(2 << 20, '\0')},
      {"a short pattern", pattern},
      {"shorter than min", random_bytes(50, 4)},
      {"one byte", "x"},
  };
  for (const ChunkerParams& p : {kDefaultChunkerParams, kSmall}) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(std::string(in.name) + ", max " + std::to_string(p.max));
      const std::vector<std::size_t> sizes = chunk_sizes(p, bytes_of(in.data));
      ASSERT_FALSE(sizes.empty());
      EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), in.data.size());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_LE(sizes[i], p.max) << "chunk " << i;
        // The last chunk takes what is left and may fall below min: 50 bytes under kSmall, whose
        // min is 64, must come out as one chunk of 50.
        if (i + 1 < sizes.size()) {
          EXPECT_GE(sizes[i], p.min) << "chunk " << i;
        }
        EXPECT_GT(sizes[i], 0u);
      }
    }
  }
  EXPECT_TRUE(chunk_sizes(kSmall, {}).empty());
}

TEST(Chunker, SizesGatherAroundTheAverage) {
  const std::string data = random_bytes(16 << 20, 11);
  for (const ChunkerParams& p : {kDefaultChunkerParams, ChunkerParams{4096, 16384, 65536}}) {
    SCOPED_TRACE(p.avg);
    const std::size_t count = chunk_sizes(p, bytes_of(data)).size();
    const double mean = static_cast<double>(data.size()) / static_cast<double>(count);
    // For min 4096, avg 16384 and max 65536 the mean must lie between 12288 and 24576, so 16 MiB
    // has to give 683 to 1365 chunks.
    EXPECT_GT(mean, 0.75 * p.avg);
    EXPECT_LT(mean, 1.5 * p.avg);
  }
}

// The cut is part of the release format: a publisher and a launcher built
// from different versions must agree on it. These sizes were taken from this
// chunker; if they change, every published chunk list stops matching.
TEST(Chunker, CutsAsPublishedReleasesWereCut) {
  const std::string data = random_bytes(1 << 20, 1);
  const std::vector<std::size_t> sizes =
      chunk_sizes(ChunkerParams{8192, 32768, 131072}, bytes_of(data));
  // A max of 131072 splits 1 MiB into at least 8 chunks. Should there be fewer, the smaller count
  // keeps the end iterator inside the vector, and the comparison fails instead.
  const std::vector<std::size_t> first(sizes.begin(),
                                       sizes.begin() + std::min<std::size_t>(8, sizes.size()));
  EXPECT_EQ(first,
            (std::vector<std::size_t>{43184, 50628, 37694, 14614, 11964, 51357, 36387, 39416}));
}

// Two limits are held from both sides: a min of 64 passes and 63 does not, a max of 8 MiB passes
// and one byte more does not.
TEST(Chunker, SupportedParameters) {
  const struct Case {
    ChunkerParams p;
    bool supported;
  } cases[] = {
      {kDefaultChunkerParams, true},
      {{64, 128, 129}, true},
      {{63, 128, 256}, false},         // under the hash's window
      {{1024, 3000, 8192}, false},     // avg not a power of two
      {{4096, 4096, 8192}, false},     // min not under avg
      {{1024, 4096, 4096}, false},     // max not over avg
      {{1024, 4096, 8u << 20}, true},  // the largest max
      {{1024, 4096, (8u << 20) + 1}, false},
      {{0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.p.min) + " " + std::to_string(c.p.avg) + " " +
                 std::to_string(c.p.max));
    EXPECT_EQ(chunker_params_supported(c.p), c.supported);
  }
}

}  // namespace
}  // namespace norwen
