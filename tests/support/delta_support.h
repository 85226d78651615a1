// Data for the delta tests: reproducible bytes that do not compress or
// repeat, so that every chunk is unique, and patches between contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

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
