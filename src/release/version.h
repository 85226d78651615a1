// Dotted version texts such as a manifest's min_launcher: how the launcher
// compares them, and the form a publisher writes them in.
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

// True for the form a publisher writes: one or more components of decimal
// digits that fit in 64 bits, separated by single dots, such as "0.1.0";
// version_is_older reads such a text exactly as written.
bool is_dotted_version(std::string_view text);

}  // namespace norwen
