// Bounds that every reader of outside JSON applies.
#pragma once

#include <cstddef>

namespace norwen {

// The deepest nesting of arrays and objects a document may have; the
// top-level array or object is level 1. Real documents stay within a handful
// of levels. The bound keeps the reader's stack, and every walk over what it
// read, small whatever a server or a damaged file sends.
inline constexpr std::size_t kMaxJsonDepth = 512;

}  // namespace norwen
