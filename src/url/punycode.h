// Punycode (RFC 3492) and the UTF-8 conversions around it, for the labels
// that libidn2's fixed hyphen rules would reject.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norwen::url::detail {

// The Punycode digits of `code_points` (without "xn--"). Nothing on
// overflow.
std::optional<std::string> punycode_encode(std::u32string_view code_points);

// The code points that `digits` (without "xn--") encodes. Nothing when the
// text is no valid Punycode or encodes a surrogate or a value past U+10FFFF.
std::optional<std::u32string> punycode_decode(std::string_view digits);

// Nothing when `text` is not well-formed UTF-8.
std::optional<std::u32string> utf8_to_code_points(std::string_view text);
std::string code_points_to_utf8(std::u32string_view code_points);

}  // namespace norwen::url::detail
