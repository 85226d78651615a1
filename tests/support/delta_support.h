// Data for the delta tests: reproducible bytes that do not compress or
// repeat, so that every chunk is unique, compressed frames, and patches
// between contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/zstd_codec.h"
#include "platform/zstd_patch.h"

namespace norwen::testing {

// `size` bytes of xorshift64 output from `seed` (not 0).
inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// One zstd frame of `bytes` at level 3, as the publisher stores a
// compressed object, chunk or pack frame.
inline std::string zstd_frame(std::string_view bytes) {
  platform::ZstdCompressor compressor(3, bytes.size());
  std::string out;
  const platform::ZstdSink sink = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  EXPECT_TRUE(compressor.compress(bytes, sink));
  EXPECT_TRUE(compressor.finish(sink));
  return out;
}

// A patch frame that makes `target` from `base`, as the publisher writes one.
inline std::string make_patch(std::string_view base, std::string_view target) {
  platform::ZstdPatchCompressor compressor(3, base, target.size());
  std::string out;
  EXPECT_TRUE(compressor.compress(target, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }));
  return out;
}

}  // namespace norwen::testing
