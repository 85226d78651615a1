// Comparison of dotted version texts such as a manifest's min_launcher.
#pragma once

#include <string_view>

namespace norwen {

// True when `a` is a lower version than `b`. Both are split at every "."
// (empty components included); each component, trimmed of Unicode white
// space, is its value when it is decimal digits with at most one leading "+"
// that fit in 64 bits, and 0 otherwise. The lists are compared position by
// position, a missing position counting as 0. Never fails. This is not
// Semantic Versioning: "1.0.0-beta" compares as 1.0.0.
bool version_is_older(std::string_view a, std::string_view b);

}  // namespace norwen
