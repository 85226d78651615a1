// A JSON document handed on unchanged in content: checked, then written out
// compactly with each member in its place and each number as its text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norwen {

// `text` without the white space between its tokens, strings re-encoded
// (escapes resolved, UTF-8 kept), numbers, literals and member order as
// written. Returns nothing when `text` is not one JSON document of valid
// UTF-8, begins with a byte-order mark, nests deeper than kMaxJsonDepth, or
// holds a number beyond the range of a double.
std::optional<std::string> compact_json(std::string_view text);

}  // namespace norwen
