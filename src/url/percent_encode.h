// The Standard's percent-encode sets and the helpers over them. Input is
// UTF-8, so encoding each byte of a code point gives the code point's
// UTF-8 percent-encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norwen::url::detail {

enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  // "The C0 control percent-encode set are the C0 controls and all code
  // points greater than U+007E (~)."
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c > 0x7E)
      t[c] = kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;
  }
  // "The fragment percent-encode set is the C0 control percent-encode set
  // and U+0020 SPACE, U+0022 ("), U+003C (<), U+003E (>), and U+0060 (`)."
  for (unsigned char c : std::string_view(" \"<>`")) t[c] |= kFragment;
  // "The query percent-encode set is the C0 control percent-encode set and
  // U+0020 SPACE, U+0022 ("), U+0023 (#), U+003C (<), and U+003E (>)."
  for (unsigned char c : std::string_view(" \"#<>"))
    t[c] |= kQuery | kSpecialQuery | kPath | kUserinfo;
  // "The special-query percent-encode set is the query percent-encode set
  // and U+0027 (')."
  t[static_cast<unsigned char>('\'')] |= kSpecialQuery;
  // "The path percent-encode set is the query percent-encode set and U+003F
  // (?), U+005E (^), U+0060 (`), U+007B ({), and U+007D (})."
  for (unsigned char c : std::string_view("?^`{}")) t[c] |= kPath | kUserinfo;
  // "The userinfo percent-encode set is the path percent-encode set and
  // U+002F (/), U+003A (:), U+003B (;), U+003D (=), U+0040 (@), U+005B ([) to
  // U+005E (^), inclusive, and U+007C (|)."
  for (unsigned char c : std::string_view("/:;=@[\\]^|")) t[c] |= kUserinfo;
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set) {
  return (kEncodeTable[c] & set) != 0;
}

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  std::size_t run = 0;  // start of the pending run of bytes kept as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_set(c, set)) continue;
    out.append(text, run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
}

inline bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "percent-decode": %XX with two hex digits becomes the byte, anything else
// is kept.
inline std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
        is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace norwen::url::detail
