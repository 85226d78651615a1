/*
 * Converts a label between code points and Punycode, and between code points and UTF-8. The
 * Punycode encoder and decoder step through the same sequence of states (code point n, insertion
 * position, bias), and agree only because they share the constants, adapt and threshold. Neither
 * adds or strips "xn--" nor splits at dots, so a caller passes one bare label. Malformed or
 * overflowing input yields nullopt, while code_points_to_utf8 has no failure result.
 */
#include "url/punycode.h"

#include <cstdint>

namespace norwen::url::detail {
namespace {

// RFC 3492 section 5, "Parameter values for Punycode".
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
// Half the 32-bit range: sums checked against it cannot wrap a uint32_t.
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;

// RFC 3492 section 6.1, "Bias adaptation function".
std::uint32_t adapt(std::uint32_t delta, std::uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  std::uint32_t k = 0;
  // The limit is 35 * 26 / 2 = 455, which also keeps the product in the return expression small.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// The first test also keeps k - bias from wrapping. With bias 21, k = 36 gives 15 and k = 72 gives
// 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

char encode_digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
}

// Accepts capitals although encode_digit emits only lower case, so decoding and re-encoding may
// change letter case.
std::optional<std::uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return std::nullopt;
}

}  // namespace

// RFC 3492 section 6.3, "Encoding procedure".
std::optional<std::string> punycode_encode(std::u32string_view input) {
  std::string output;
  for (char32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const auto b = static_cast<std::uint32_t>(output.size());
  std::uint32_t h = b;
  // Written even when nothing follows: "abc" becomes "abc-".
  if (b > 0) output.push_back('-');
  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (h < input.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing the remaining room tests delta + (m - n) * (h + 1) without computing a product that
    // could wrap.
    if (m - n > (kMaxInt - delta) / (h + 1)) return std::nullopt;
    // Each skipped code point value accounts for h + 1 possible insertion positions.
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        // Writes delta as a variable-length integer, low digits first; a digit below its threshold
        // ends it. For "bücher" delta is 124 * 6 + 1 = 745, giving digits 10, 21, 0, hence
        // "bcher-kva".
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = threshold(k, bias);
          if (q < t) break;
          output.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        output.push_back(encode_digit(q));
        bias = adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return output;
}

// RFC 3492 section 6.2, "Decoding procedure".
std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  // The last hyphen is the delimiter, so earlier ones remain literal text.
  std::size_t basic_end = input.rfind('-');
  std::size_t in = 0;
  if (basic_end != std::string_view::npos) {
    for (std::size_t j = 0; j < basic_end; ++j) {
      if (static_cast<unsigned char>(input[j]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(input[j]));
    }
    in = basic_end + 1;
  }
  std::uint32_t n = kInitialN;
  std::uint32_t i = 0;
  std::uint32_t bias = kInitialBias;
  while (in < input.size()) {
    std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      auto digit = decode_digit(input[in++]);
      // Keeps i within kMaxInt; the later check on w does the same for the weight.
      if (!digit || *digit > (kMaxInt - i) / w) return std::nullopt;
      i += *digit * w;
      std::uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto count = static_cast<std::uint32_t>(output.size() + 1);
    // After an insertion i is at least 1, so old_i is 0 only the first time, matching h == b in
    // the encoder.
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > kMaxInt - n) return std::nullopt;
    // The quotient advances n and the remainder is the position. For "bcher-kva", i = 745 and
    // count = 6: n = 128 + 124 = 252 (ü), inserted at index 1.
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    // Steps past the new character, as the next delta counts from there.
    ++i;
  }
  return output;
}

std::optional<std::u32string> utf8_to_code_points(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (b < 0x80) {
      len = 1, cp = b, min = 0;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      // Reached by a stray continuation byte or a lead byte of 0xF8 and up.
      return std::nullopt;
    }
    if (i + len > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects code points up to U+10FFFF without surrogates, since none are checked here; both
// decoders above return only such values.
std::string code_points_to_utf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t cp : code_points) {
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
  return out;
}

}  // namespace norwen::url::detail
