// Byte totals over sizes that may each be up to 2^64 - 1.
#pragma once

#include <cstdint>
#include <limits>

namespace norwen {

// a + b, or 2^64 - 1 where the sum would pass it: no disk holds that much,
// and a total that wrapped round would tell the player there is almost
// nothing to fetch.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

}  // namespace norwen
