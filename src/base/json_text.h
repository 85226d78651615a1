// JSON text written piece by piece, for documents of a fixed shape that are
// written often or large, where a document tree would cost more than the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norwen {

// What to do with bytes that are not UTF-8.
enum class InvalidUtf8 {
  reject,   // throw nlohmann::json::type_error
  replace,  // write U+FFFD in their place
};

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped, other characters kept as UTF-8.
void append_json_string(std::string& out, std::string_view text,
                        InvalidUtf8 invalid = InvalidUtf8::reject);

// Appends `value` in decimal.
void append_json_number(std::string& out, std::uint64_t value);

}  // namespace norwen
