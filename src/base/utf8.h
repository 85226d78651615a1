// UTF-8 decoding and encoding, the one place that knows the byte patterns.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norwen::utf8 {

// One decoded sequence: the code point and how many bytes it took. For an
// ill-formed sequence `valid` is false and `length` covers its maximal
// ill-formed prefix (at least one byte), as the Encoding Standard's decoder
// counts it, so that a caller substituting U+FFFD stays in step with it.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};

// Decodes the sequence that starts at `text[pos]`; `pos` must be in range.
Decoded decode_at(std::string_view text, std::size_t pos);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The code points of `text`; nothing when it is not well-formed.
std::optional<std::u32string> to_code_points(std::string_view text);

// `text` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string replace_ill_formed(std::string_view text);

// Appends the UTF-8 form of `cp` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t cp);

// The UTF-8 form of a sequence of scalar values.
std::string from_code_points(std::u32string_view code_points);

}  // namespace norwen::utf8
