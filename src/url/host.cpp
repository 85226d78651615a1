#include "url/host.h"

#include <array>
#include <cstdint>
#include <optional>

#include "url/failure.h"
#include "url/percent_encode.h"

namespace norwen::url::detail {
namespace {

Unexpected<Failure> fail(StandardError error) {
  return Unexpected<Failure>(failure_for(error));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "A forbidden host code point is U+0000 NULL, U+0009 TAB, U+000A LF, U+000D
// CR, U+0020 SPACE, U+0023 (#), U+002F (/), U+003A (:), U+003C (<), U+003E
// (>), U+003F (?), U+0040 (@), U+005B ([), U+005C (\), U+005D (]), U+005E
// (^), or U+007C (|)."
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// "A forbidden domain code point is a forbidden host code point, a C0
// control, U+0025 (%), or U+007F DELETE."
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// The IPv4 number parser. Nothing when the input is no number in its radix;
// values beyond 32 bits saturate, since any of them fails later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 2.-4. A "0x" or "0X" prefix means radix 16, a leading "0" radix 8.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 5. If input is the empty string, then return (0, true).
  if (input.empty()) return 0;
  // 6. If input contains a code point that is not a radix-R digit, then
  // return failure.
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (c >= '0' && c <= (radix == 8 ? '7' : '9')) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    if (value <= (std::uint64_t{1} << 40)) value = value * radix + digit;
  }
  return value;
}

// "The ends in a number checker takes an ASCII string input and then runs
// these steps. They return a boolean."
bool ends_in_a_number(std::string_view input) {
  // 1.-2. Split on ".", dropping one final empty part unless it is the only
  // one.
  if (!input.empty() && input.back() == '.') {
    if (input.size() == 1) return false;
    input.remove_suffix(1);
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  // 5. If parsing last as an IPv4 number does not return failure, then
  // return true.
  return parse_ipv4_number(last).has_value();
}

// The IPv4 parser.
Result<std::uint32_t, Failure> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // 2. If the last item in parts is the empty string, remove it (when parts
  // has more than one item).
  if (input.size() > 1 && input.back() == '.') input.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // 3. If parts's size is greater than 4, IPv4-too-many-parts validation
    // error, return failure.
    if (count == 4) return fail(StandardError::ipv4_too_many_parts);
    // 5.1-2. If result is failure, IPv4-non-numeric-part validation error,
    // return failure.
    auto number = parse_ipv4_number(part);
    if (!number) return fail(StandardError::ipv4_non_numeric_part);
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // 7. If any but the last item in numbers is greater than 255, then return
  // failure.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return fail(StandardError::ipv4_out_of_range_part);
  }
  // 8. If the last item in numbers is greater than or equal to 256^(5 −
  // numbers's size), then return failure.
  std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) {
    return fail(StandardError::ipv4_out_of_range_part);
  }
  // 9.-10. The last number fills the low bytes, the others one byte each
  // from the top.
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// The IPv6 parser, quoted step by step.
Result<std::array<std::uint16_t, 8>, Failure> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // 5. If c is U+003A (:), then: 1. If remaining does not start with U+003A
  // (:), IPv6-invalid-compression validation error, return failure.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(StandardError::ipv6_invalid_compression);
    // 2. Increase pointer by 2. 3. Increase pieceIndex by 1 and then set
    // compress to pieceIndex.
    p += 2;
    compress = ++piece_index;
  }
  // 6. While c is not the EOF code point:
  while (at(p) != -1) {
    // 1. If pieceIndex is 8, IPv6-too-many-pieces validation error, return
    // failure.
    if (piece_index == 8) return fail(StandardError::ipv6_too_many_pieces);
    // 2. If c is U+003A (:), then: if compress is non-null,
    // IPv6-multiple-compression validation error, return failure; increase
    // pointer and pieceIndex by 1, set compress to pieceIndex, and continue.
    if (at(p) == ':') {
      if (compress) return fail(StandardError::ipv6_multiple_compression);
      ++p;
      compress = ++piece_index;
      continue;
    }
    // 3.-4. Read up to four ASCII hex digits.
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 0x10 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    // 5. If c is U+002E (.), then:
    if (at(p) == '.') {
      // 1. If length is 0, IPv4-in-IPv6-invalid-code-point validation error,
      // return failure.
      if (length == 0) return fail(StandardError::ipv4_in_ipv6_invalid_code_point);
      // 2. Decrease pointer by length.
      p -= length;
      // 3. If pieceIndex is greater than 6, IPv4-in-IPv6-too-many-pieces
      // validation error, return failure.
      if (piece_index > 6) return fail(StandardError::ipv4_in_ipv6_too_many_pieces);
      // 4.-5. Let numbersSeen be 0; while c is not the EOF code point:
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        // 2. If numbersSeen is greater than 0, then: if c is a U+002E (.)
        // and numbersSeen is less than 4, then increase pointer by 1;
        // otherwise, IPv4-in-IPv6-invalid-code-point validation error,
        // return failure.
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(StandardError::ipv4_in_ipv6_invalid_code_point);
          }
        }
        // 3. If c is not an ASCII digit, IPv4-in-IPv6-invalid-code-point
        // validation error, return failure.
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) {
          return fail(StandardError::ipv4_in_ipv6_invalid_code_point);
        }
        // 4. While c is an ASCII digit:
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // "Otherwise, if ipv4Piece is 0, IPv4-in-IPv6-invalid-code-point
            // validation error, return failure."
            return fail(StandardError::ipv4_in_ipv6_invalid_code_point);
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // "If ipv4Piece is greater than 255, IPv4-in-IPv6-out-of-range-part
          // validation error, return failure."
          if (*ipv4_piece > 255) return fail(StandardError::ipv4_in_ipv6_out_of_range_part);
          ++p;
        }
        // 5. Set address[pieceIndex] to address[pieceIndex] × 0x100 + ipv4Piece.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        // 6.-7. Increase numbersSeen by 1; if numbersSeen is 2 or 4, then
        // increase pieceIndex by 1.
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // 6. If numbersSeen is not 4, IPv4-in-IPv6-too-few-parts validation
      // error, return failure.
      if (numbers_seen != 4) return fail(StandardError::ipv4_in_ipv6_too_few_parts);
      // 7. Break.
      break;
    }
    // 6. Otherwise, if c is U+003A (:): increase pointer by 1; if c is the
    // EOF code point, IPv6-invalid-code-point validation error, return
    // failure.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(StandardError::ipv6_invalid_code_point);
    } else if (at(p) != -1) {
      // 7. Otherwise, if c is not the EOF code point,
      // IPv6-invalid-code-point validation error, return failure.
      return fail(StandardError::ipv6_invalid_code_point);
    }
    // 8.-9. Set address[pieceIndex] to value; increase pieceIndex by 1.
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  // 7. If compress is non-null, move the pieces after it to the end.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Otherwise, if compress is null and pieceIndex is not 8,
    // IPv6-too-few-pieces validation error, return failure.
    return fail(StandardError::ipv6_too_few_pieces);
  }
  return address;
}

// The IPv6 serializer: the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (address[i] >> shift) & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The opaque-host parser.
Result<Host, Failure> parse_opaque_host(std::string_view input) {
  // 1. If input contains a forbidden host code point,
  // host-invalid-code-point validation error, return failure.
  for (char c : input) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) {
      return fail(StandardError::host_invalid_code_point);
    }
  }
  // 4. Return the result of running UTF-8 percent-encode on input using the
  // C0 control percent-encode set.
  Host host{HostKind::opaque, {}};
  append_encoded(host.serialized, input, kC0Control);
  return host;
}

}  // namespace

bool contains_forbidden_domain_code_point(std::string_view text) {
  for (char c : text) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

Result<Host, Failure> parse_host(std::string_view input, bool is_opaque) {
  // 1. If input starts with U+005B ([), then: if input does not end with
  // U+005D (]), IPv6-unclosed validation error, return failure; return the
  // result of IPv6 parsing input with its leading U+005B ([) and trailing
  // U+005D (]) removed.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(StandardError::ipv6_unclosed);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Unexpected<Failure>(address.error());
    return Host{HostKind::ipv6, serialize_ipv6(*address)};
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing
  // input.
  if (is_opaque) return parse_opaque_host(input);
  // 4. Let domain be the result of running UTF-8 decode without BOM on the
  // percent-decoding of input. (Ill-formed UTF-8 reaches domain to ASCII,
  // which rejects it as U+FFFD would be.)
  std::string domain = percent_decode(input);
  // 5.-6. Let asciiDomain be the result of running domain to ASCII with
  // domain and false; if asciiDomain is failure, then return failure.
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return Unexpected<Failure>(ascii_domain.error());
  // 7. If asciiDomain ends in a number, then return the result of IPv4
  // parsing asciiDomain.
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return Unexpected<Failure>(address.error());
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  // 8. Return asciiDomain.
  return Host{HostKind::domain, std::move(*ascii_domain)};
}

}  // namespace norwen::url::detail
