#include "base/json_on_demand.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "base/json_limits.h"

namespace norwen::json {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that may stand in a string as they are: not the quote, not the
// backslash, not a control character.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// A walk over one value, checking the grammar that On-Demand would step
// over unchecked. The parser has already checked the whole text for UTF-8,
// unescaped control characters in strings and balanced brackets; this adds
// the rest.
class Checker {
 public:
  Checker(const char* p, const char* end) : p_(p), end_(end) {}

  bool value(std::size_t depth) {
    // Open containers, innermost last: true for an object.
    std::vector<bool> open;
    for (;;) {
      skip_space();
      if (p_ == end_) return false;
      // One value, or the end of an empty container.
      const char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxJsonDepth) return false;
        ++p_;
        open.push_back(c == '{');
        skip_space();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_name()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: a separator, or the ends of the containers it closes.
      for (;;) {
        skip_space();
        if (open.empty()) return p_ == end_ || *p_ == ',' || *p_ == '}' || *p_ == ']';
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          if (open.back() && !member_name()) return false;
          break;
        }
        if (*p_ != (open.back() ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
      }
    }
  }

  // True when only white space is left.
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // A member's name and its colon.
  bool member_name() {
    skip_space();
    if (!string()) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Four hexadecimal digits after "\u".
  bool code_unit(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(*p_++);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    return true;
  }

  bool string() {
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    while (p_ != end_) {
      // Most of a manifest is plain string bytes: step over them in one
      // tight loop before looking at the one that ends the run.
      while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      const char e = *p_++;
      if (e == 'u') {
        unsigned unit = 0;
        if (!code_unit(unit)) return false;
        // A surrogate only as the first of a pair.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, of a value a double can hold.
  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return !overflows(std::string_view(start, static_cast<std::size_t>(p_ - start)));
  }

  // True when the number's value lies beyond the largest double (the
  // launcher's JSON library refuses such a number); a value too small for a
  // double reads as zero there and passes.
  static bool overflows(std::string_view number) {
    double value = 0;
    const auto [ptr, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc::result_out_of_range) return false;
    // Out of range one way or the other: the decimal exponent of the first
    // significant digit tells which.
    std::int64_t exponent = 0;
    std::size_t i = number.front() == '-' ? 1 : 0;
    bool significant = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
      if (number[i] != '0') significant = true;
      if (significant) ++exponent;
    }
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && is_digit(number[i]); ++i) {
        if (significant) continue;
        if (number[i] != '0') {
          significant = true;
        } else {
          --exponent;
        }
      }
    }
    if (i < number.size()) {  // the exponent part
      ++i;
      const bool negative = number[i] == '-';
      if (number[i] == '+' || number[i] == '-') ++i;
      std::int64_t written = 0;
      for (; i < number.size(); ++i) {
        written = std::min<std::int64_t>(written * 10 + (number[i] - '0'), 1'000'000'000);
      }
      exponent += negative ? -written : written;
    }
    return exponent > 0;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool has_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

bool check_skipped(ondemand::value& value, std::size_t depth, std::string_view text) {
  const char* start = value.raw_json_token().data();
  if (start < text.data() || start > text.data() + text.size()) return false;
  return Checker(start, text.data() + text.size()).value(depth);
}

bool read_integer(ondemand::value& value, std::uint64_t max, NegativeZero negative_zero,
                  std::uint64_t& out) {
  const std::string_view token = value.raw_json_token();
  std::size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (negative) ++i;
  const std::size_t first_digit = i;
  std::uint64_t number = 0;
  for (; i < token.size() && is_digit(token[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(token[i] - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    number = number * 10 + digit;
  }
  const std::size_t digits = i - first_digit;
  if (digits == 0 || (digits > 1 && token[first_digit] == '0')) return false;
  // A fraction, an exponent or anything else after the digits.
  for (; i < token.size(); ++i) {
    if (!is_space(token[i])) return false;
  }
  if (negative && (number != 0 || negative_zero == NegativeZero::refuse)) return false;
  if (number > max) return false;
  out = number;
  return true;
}

namespace {

// The string starting at `start`, just after its opening quote, when it
// holds no escape. The parser has checked the document before walking it:
// every string is closed and holds no raw control character, and the text is
// valid UTF-8; so the bytes up to the closing quote are the string's text.
bool view_in_place(const char* start, std::string_view& out) {
  const char* p = start;
  while (*p != '"' && *p != '\\') ++p;
  if (*p != '"') return false;
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

}  // namespace

bool read_string(ondemand::value& value, std::string_view& out) {
  const std::string_view token = value.raw_json_token();
  if (!token.empty() && token.front() == '"' && view_in_place(token.data() + 1, out)) return true;
  return !value.get_string().get(out);
}

bool read_key(ondemand::field& field, std::string_view& out) {
  if (view_in_place(field.key().raw(), out)) return true;
  return !field.unescaped_key().get(out);
}

bool check_document(std::string_view text) {
  Checker checker(text.data(), text.data() + text.size());
  return checker.value(0) && checker.at_end();
}

bool at_document_end(ondemand::document& document) {
  return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace norwen::json
