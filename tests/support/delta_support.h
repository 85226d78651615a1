// Data for the delta tests: reproducible bytes that do not compress or
// repeat, so that every chunk is unique.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace norwen::testing
