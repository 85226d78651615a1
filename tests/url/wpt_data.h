// Reading the web-platform-tests URL tables, kept in tests/url/data.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace norwen::url {

using nlohmann::json;

inline bool is_surrogate_escape(std::string_view text, std::size_t at, unsigned lo, unsigned hi) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return false;
  unsigned value = std::stoul(std::string(text.substr(at + 2, 4)), nullptr, 16);
  return value >= lo && value <= hi;
}

// The tables hold lone surrogates ("\uD800"), which a JavaScript URL
// constructor turns into U+FFFD before parsing. The JSON reader rejects
// them, so they become "\uFFFD" first.
inline std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (is_surrogate_escape(text, i, 0xD800, 0xDBFF) &&
        is_surrogate_escape(text, i + 6, 0xDC00, 0xDFFF)) {
      out.append(text, i, 12);
      i += 11;
    } else if (is_surrogate_escape(text, i, 0xD800, 0xDFFF)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 2);  // an escape pair, so "\\u" is never misread
      ++i;
    }
  }
  return out;
}

// The table, or a discarded value when it cannot be read.
inline json load_wpt_table(const char* name) {
  std::ifstream file(std::string(NORWEN_URL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()), nullptr, /*allow_exceptions=*/false);
}

}  // namespace norwen::url
