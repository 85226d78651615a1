#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace norwen {

void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  // Printable ASCII without quote or backslash, which paths, digests and
  // versions nearly always are, goes in as it is; anything else goes through
  // nlohmann's writer.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  const auto handler = invalid == InvalidUtf8::replace ? nlohmann::json::error_handler_t::replace
                                                       : nlohmann::json::error_handler_t::strict;
  out += nlohmann::json(std::string(text)).dump(-1, ' ', false, handler);
}

void append_json_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace norwen
