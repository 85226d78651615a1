#include "release/version.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/utf8.h"

namespace norwen {
namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white space at `pos`, or 0 when there is none there. Bytes that are
// not one well-formed sequence are never white space, so trimming stops at
// them.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const utf8::Decoded d = utf8::decode_at(s, pos);
  return d.valid && is_white_space(d.code_point) ? d.length : 0;
}

std::string_view trim_white_space(std::string_view s) {
  // From the front: whole sequences at a time.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = white_space_at(s, begin);
    if (len == 0) break;
    begin += len;
  }
  s.remove_prefix(begin);
  // From the back: step to the lead byte of the last sequence (white space
  // is at most three bytes long).
  while (!s.empty()) {
    std::size_t lead = s.size() - 1;
    while (lead > 0 && s.size() - lead < 3 &&
           (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    const std::size_t len = white_space_at(s, lead);
    if (len == 0 || lead + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

// The value of `text` when it is decimal digits that fit in 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;  // overflow
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t component_value(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits_value(text).value_or(0);
}

// Calls `each` with every component of `text`, split at every ".".
template <class Each>
void for_each_component(std::string_view text, Each each) {
  for (;;) {
    const std::size_t dot = text.find('.');
    each(text.substr(0, dot));
    if (dot == std::string_view::npos) return;
    text.remove_prefix(dot + 1);
  }
}

std::vector<std::uint64_t> components(std::string_view text) {
  std::vector<std::uint64_t> values;
  for_each_component(text, [&](std::string_view c) { values.push_back(component_value(c)); });
  return values;
}

}  // namespace

bool version_is_older(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = components(a);
  const std::vector<std::uint64_t> right = components(b);
  const std::size_t n = left.size() > right.size() ? left.size() : right.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

bool is_dotted_version(std::string_view text) {
  bool valid = true;
  for_each_component(text, [&](std::string_view c) { valid = valid && digits_value(c); });
  return valid;
}

}  // namespace norwen
