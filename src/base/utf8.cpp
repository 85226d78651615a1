/*
 * Converts between UTF-8 bytes and code points. One strict decoder serves validation, conversion
 * and repair, which differ only in what they do with an ill-formed sequence: fail, give nothing,
 * or substitute. Their loops advance by the decoded length, which is at least one even on failure,
 * so they always end.
 */
#include "base/utf8.h"

namespace norwen::utf8 {

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  // Bounds of the second byte; they exclude overlong forms, surrogates and
  // values above U+10FFFF, as the Encoding Standard's decoder does.
  unsigned char lower = 0x80, upper = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; like stray
  // continuation bytes, they fail with length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) lower = 0xA0;
    // ED A0 would begin U+D800, the first surrogate.
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    // F4 90 would begin U+110000, just past the last code point.
    if (lead == 0xF4) upper = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Text cut short: E2 82 at the end fails with length 2, so it becomes one U+FFFD, not two.
    if (pos + k >= text.size()) return {0, k, false};
    const unsigned char c = byte(pos + k);
    // The offending byte is not counted, so decoding resumes on it: in E2 41 the 41 survives as
    // "A".
    if (c < lower || c > upper) return {0, k, false};
    // The narrowed bounds hold for the second byte only.
    lower = 0x80;
    upper = 0xBF;
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, length, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::optional<std::u32string> to_code_points(std::string_view text) {
  std::u32string out;
  // Enough for any input, as each code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) return std::nullopt;
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::string replace_ill_formed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      append(out, U'\uFFFD');
    }
    i += d.length;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string from_code_points(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append(out, cp);
  return out;
}

}  // namespace norwen::utf8
