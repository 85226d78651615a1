#include "platform/zstd_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace norwen::platform {
namespace {

std::string compress(std::string_view data, int level = 3) {
  ZstdCompressor compressor(level, data.size());
  std::string out;
  const ZstdSink sink = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  // In odd pieces, so that the frame is made across several calls.
  for (std::size_t i = 0; i < data.size(); i += 100'003) {
    EXPECT_TRUE(compressor.compress(data.substr(i, 100'003), sink));
  }
  EXPECT_TRUE(compressor.finish(sink));
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string text_bytes(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "the launcher decodes while it hashes and writes; ";
  s.resize(n);
  return s;
}

struct Decoded {
  std::string bytes;
  std::optional<ZstdError> error;
};

// Feeds `stream` in pieces of `piece` bytes, then finishes; keeps what was
// handed on and the first failure.
Decoded decode(std::string_view stream, std::uint64_t size, std::size_t piece) {
  ZstdDecoder decoder(size);
  Decoded d;
  const ZstdSink sink = [&](std::string_view out) {
    d.bytes.append(out);
    return true;
  };
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    if (auto r = decoder.decode(stream.substr(i, piece), sink); !r) {
      d.error = r.error();
      return d;
    }
  }
  if (auto r = decoder.finish(); !r) d.error = r.error();
  EXPECT_EQ(decoder.decoded(), d.bytes.size());
  return d;
}

// Random bytes repeated: every match reaches back `period` bytes, so a
// decoder that lost its history shows it.
std::string repeated_bytes(std::size_t n, std::size_t period, unsigned seed) {
  const std::string unit = random_bytes(period, seed);
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

TEST(ZstdCodec, RoundTripsInAnyPieces) {
  // Besides the plain cases: a frame whose window holds it whole (700,001
  // bytes at level 19 are one segment, not a whole number of blocks) whose
  // last block copies its first bytes, and one several windows long whose
  // matches reach across the point where the decoder's buffer goes round
  // (level 1 keeps a window of 512 KiB).
  std::string far_copy = random_bytes(700'001, 3);
  far_copy.replace(660'000, 40'001, far_copy.substr(0, 40'001));
  const std::string inputs[] = {"",
                                "x",
                                text_bytes(1 << 20),
                                random_bytes(300'000, 1),
                                far_copy,
                                repeated_bytes(3'000'017, 300'007, 4)};
  for (const std::string& input : inputs) {
    for (const int level : {1, 3, 19}) {
      const std::string stream = compress(input, level);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, stream.size() + 1}) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes, level " + std::to_string(level) +
                     ", pieces of " + std::to_string(piece));
        const Decoded d = decode(stream, input.size(), piece);
        EXPECT_FALSE(d.error) << d.error->text;
        EXPECT_TRUE(d.bytes == input);
      }
    }
  }
  EXPECT_LT(compress(text_bytes(1 << 20)).size(), std::size_t{20'000});
}

TEST(ZstdCodec, FramesBackToBackDecodeAsOneStream) {
  const std::string a = text_bytes(70'000), b = random_bytes(5'000, 2);
  const std::string stream = compress(a) + compress(b);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{777}, stream.size()}) {
    const Decoded d = decode(stream, a.size() + b.size(), piece);
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(d.bytes == a + b);
  }
}

TEST(ZstdCodec, RefusesStreamsThatAreNotExactlyTheSize) {
  const std::string data = text_bytes(200'000);
  const std::string frame = compress(data);
  const std::string small = compress("0123456789");
  // The frame header: magic (4 bytes), descriptor, then for a one-segment
  // frame of 10 bytes the content size in one byte.
  ASSERT_EQ(static_cast<unsigned char>(small[4]) & 0xE0, 0x20);
  std::string says_more = small, says_less = small;
  says_more[5] = 11;
  says_less[5] = 9;
  // An empty frame is one empty last block: a header that claims a byte
  // for it must fail though no block ever makes too few.
  std::string empty_says_one = compress("");
  ASSERT_EQ(static_cast<unsigned char>(empty_says_one[4]) & 0xE0, 0x20);
  empty_says_one[5] = 1;
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t size;
    std::string error;  // empty: libzstd's own words, whatever they are
  };
  const Case cases[] = {
      {"one byte past the size", frame, data.size() - 1, "decodes past 199999 bytes"},
      {"far past a small size", frame, 10, "decodes past 10 bytes"},
      {"two frames past the size", small + small, 15, "decodes past 15 bytes"},
      {"a frame too many after the size", frame + small, data.size(), "decodes past 200000 bytes"},
      {"short of the size", frame, data.size() + 1, "decodes to 200000 bytes, not 200001"},
      {"cut inside the frame", frame.substr(0, frame.size() - 3), data.size(), "truncated"},
      {"cut inside the header", frame.substr(0, 3), data.size(), "truncated"},
      {"empty", "", 0, "truncated"},
      {"garbage", "this is no zstd frame at all", 28, ""},
      {"garbage after a frame", small + "junk", 10, ""},
      {"a header that claims more than it holds", says_more, 11, ""},
      {"a header that claims less than it holds", says_less, 10, ""},
      {"an empty frame that claims a byte", empty_says_one, 1, ""},
      {"an empty frame that claims a byte, before a frame of it", empty_says_one + compress("x"), 1,
       ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Decoded d = decode(c.stream, c.size, piece);
      ASSERT_TRUE(d.error);
      if (!c.error.empty()) {
        EXPECT_EQ(d.error->text, c.error);
      }
      // Nothing past the size is ever handed on.
      EXPECT_LE(d.bytes.size(), c.size);
    }
  }
}

TEST(ZstdCodec, PassesOverSkippableFrames) {
  const std::string a = text_bytes(70'000), b = random_bytes(5'000, 5);
  // Magic 0x184D2A5? and a length, both little-endian, then that many bytes.
  const auto skippable = [](std::string content) {
    const auto n = static_cast<std::uint32_t>(content.size());
    std::string frame = {'\x53', '\x2a', '\x4d', '\x18'};
    for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(n >> shift);
    return frame + content;
  };
  const std::string stream =
      skippable("") + compress(a) + skippable(std::string(3'000, 'k')) + compress(b);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    const Decoded d = decode(stream, a.size() + b.size(), piece);
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(d.bytes == a + b);
  }
  // A skippable frame alone ends where its content does.
  EXPECT_FALSE(decode(skippable("xyz"), 0, 1).error);
  EXPECT_EQ(decode(skippable("xyz").substr(0, 9), 0, 1).error, ZstdError{"truncated"});
}

TEST(ZstdCodec, RefusesWindowsOver8MiB) {
  // A frame of one empty last block whose header asks for a window of
  // 2^(10 + exponent) bytes.
  const auto frame = [](char exponent) {
    return std::string{'\x28', '\xb5', '\x2f', '\xfd', '\x00', static_cast<char>(exponent << 3),
                       '\x01', '\x00', '\x00'};
  };
  EXPECT_FALSE(decode(frame(13), 0, 1).error);
  const Decoded d = decode(frame(14), 0, 1);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->text, "Frame requires too much memory for decoding");
}

// A decoder reset after any end of a stream, good or bad, decodes the next
// one as a new decoder would: the window it keeps holds no history.
TEST(ZstdCodec, ResetDecodesTheNextStreamAfresh) {
  const std::string large = repeated_bytes(3'000'017, 300'007, 6);
  const std::string small = text_bytes(10'000);
  const std::string large_frame = compress(large, 1), small_frame = compress(small);
  struct Case {
    const char* name;
    std::string first;
    std::uint64_t first_size;
  };
  const Case cases[] = {
      {"after a whole stream", large_frame, large.size()},
      {"after a small one", small_frame, small.size()},
      {"inside a frame", large_frame.substr(0, large_frame.size() / 2), large.size()},
      {"inside a header", large_frame.substr(0, 3), large.size()},
      {"after decoding past the size", large_frame, 1'000},
      {"after bytes that are no frame", "no zstd frame here", 18},
  };
  for (const Case& c : cases) {
    for (const auto& [next, next_size] :
         {std::pair{large_frame, large.size()}, std::pair{small_frame, small.size()}}) {
      SCOPED_TRACE(std::string(c.name) + ", then " + std::to_string(next_size) + " bytes");
      ZstdDecoder decoder(c.first_size);
      (void)decoder.decode(c.first, [](std::string_view) { return true; });
      decoder.reset(next_size);
      std::string out;
      for (std::size_t i = 0; i < next.size(); i += 65'537) {
        ASSERT_TRUE(decoder.decode(next.substr(i, 65'537), [&](std::string_view piece) {
          out.append(piece);
          return true;
        }));
      }
      EXPECT_TRUE(decoder.finish());
      EXPECT_EQ(decoder.decoded(), next_size);
      EXPECT_TRUE(out == (next_size == large.size() ? large : small));
    }
  }
}

TEST(ZstdCodec, StopsWhenTheSinkSaysSo) {
  const std::string data = text_bytes(1 << 20);
  ZstdDecoder decoder(data.size());
  int calls = 0;
  const auto r = decoder.decode(compress(data), [&](std::string_view) { return ++calls < 2; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "stopped");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace norwen::platform
