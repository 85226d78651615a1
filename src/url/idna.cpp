// Domain to ASCII: the Standard's ASCII fast path in our code, UTS #46
// ToASCII through libidn2 for everything else.
#include <idn2.h>

#include <memory>
#include <string>
#include <vector>

#include "url/failure.h"
#include "url/host.h"
#include "url/punycode.h"

namespace norwen::url::detail {
namespace {

Unexpected<Failure> fail(StandardError error) {
  return Unexpected<Failure>(failure_for(error));
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

void append_lower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(to_lower(c));
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

// UTS #46 ToASCII with the URL Standard's settings, mapped onto libidn2:
// Transitional_Processing=false is IDN2_NONTRANSITIONAL (which also selects
// the UTS #46 mapping table); UseSTD3ASCIIRules=false is the absence of
// IDN2_USE_STD3_ASCII_RULES; CheckBidi and CheckJoiners are libidn2's own
// per-label tests (a domain-wide Bidi failure such as "\u064A.1" is the IPv4
// parser's to find: the domain ends in a number). libidn2 has no switch for
// CheckHyphens=false or VerifyDnsLength=false, so ASCII labels never go
// through it (for them ToASCII is lower-casing), labels it rejects only for
// their hyphens are retried by to_ascii_ignoring_hyphens, and "xn--" labels
// are checked by is_valid_a_label.
std::optional<std::string> idn2_to_ascii(const std::string& text, int* rc_out = nullptr) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()),
                          reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP);
  Idn2String owned(out);
  if (rc_out != nullptr) *rc_out = rc;
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
}

// U+002D (-) and the two code points that map to it, U+FE63 and U+FF0D.
constexpr std::string_view kHyphens[] = {"-", "\xef\xb9\xa3", "\xef\xbc\x8d"};

// Stand-ins for the hyphen, each with the code points that map to it.
// Every one is ASCII, valid without STD3 rules, inert under NFC and of
// joining type U, like U+002D; their Bidi classes (ES, CS, ON) are treated
// alike by all six rules of RFC 5893, so libidn2's other tests see the same
// label.
struct StandIn {
  char ascii;
  std::string_view sources[5];
};
constexpr StandIn kStandIns[] = {
    {'+', {"+", "\xe2\x81\xba", "\xe2\x82\x8a", "\xef\xb9\xa2", "\xef\xbc\x8b"}},
    {',', {",", "\xef\xb8\x90", "\xef\xb9\x90", "\xef\xbc\x8c", ","}},
    {'*', {"*", "\xef\xb9\xa1", "\xef\xbc\x8a", "*", "*"}},
    {'~', {"~", "\xef\xbd\x9e", "~", "~", "~"}},
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Text that libidn2 rejects for a hyphen in the third and fourth place of a
// label or at either end, which UTS #46 allows with CheckHyphens=false. A
// stand-in that the text cannot produce replaces each hyphen while libidn2
// maps and validates the text; the hyphens are then put back and the labels
// encoded here.
std::optional<std::string> to_ascii_ignoring_hyphens(std::string_view text) {
  const StandIn* stand_in = nullptr;
  for (const StandIn& candidate : kStandIns) {
    bool present = false;
    for (std::string_view source : candidate.sources) {
      present = present || text.find(source) != std::string_view::npos;
    }
    if (!present) {
      stand_in = &candidate;
      break;
    }
  }
  if (stand_in == nullptr) return std::nullopt;
  const std::string_view mark(&stand_in->ascii, 1);
  std::string masked(text);
  for (std::string_view hyphen : kHyphens) masked = replace_all(masked, hyphen, mark);
  auto converted = idn2_to_ascii(masked);
  if (!converted) return std::nullopt;
  std::string result;
  bool first = true;
  for (std::string_view part : split_dots(*converted)) {
    if (!first) result.push_back('.');
    first = false;
    if (!starts_with_xn(part)) {
      result += replace_all(std::string(part), mark, "-");
      continue;
    }
    auto unicode = punycode_decode(part.substr(4));
    if (!unicode) return std::nullopt;
    for (char32_t& c : *unicode) {
      if (c == static_cast<char32_t>(stand_in->ascii)) c = U'-';
    }
    auto digits = punycode_encode(*unicode);
    if (!digits) return std::nullopt;
    result += "xn--" + *digits;
  }
  return result;
}

// Maps, validates and encodes text that holds non-ASCII code points.
std::optional<std::string> unicode_to_ascii(const std::string& text) {
  int rc = IDN2_OK;
  auto converted = idn2_to_ascii(text, &rc);
  if (converted) return converted;
  if (rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) return to_ascii_ignoring_hyphens(text);
  return std::nullopt;
}

// UTS #46 on an "xn--" label: it must decode, and its Unicode form must be
// valid as it stands, which holds exactly when converting that form gives
// the label back. (libidn2's own A-label check is off, IDN2_NO_ALABEL_ROUNDTRIP,
// since it also refuses the ASCII punctuation that UTS #46 allows without
// STD3 rules.)
bool is_valid_a_label(std::string_view lower_label) {
  auto unicode = punycode_decode(lower_label.substr(4));
  if (!unicode) return false;
  auto again = unicode_to_ascii(code_points_to_utf8(*unicode));
  return again && *again == lower_label;
}

}  // namespace

// "The domain to ASCII algorithm", with beStrict false.
Result<std::string, Failure> domain_to_ascii(std::string_view domain) {
  std::string result;
  result.reserve(domain.size());
  std::vector<std::string_view> labels = split_dots(domain);
  bool fast = is_ascii(domain);
  for (std::string_view label : labels) fast = fast && !starts_with_xn(label);
  if (fast) {
    // 1. "If beStrict is false, domain is an ASCII string, and strictly
    // splitting domain on U+002E (.) does not produce any item that starts
    // with an ASCII case-insensitive match for "xn--", this step is
    // equivalent to the UTS #46 ToASCII: set result to the result of
    // ASCII lowercasing domain."
    append_lower(result, domain);
  } else {
    // 2. Otherwise, UTS #46 ToASCII, one label at a time. Mapping never joins
    // code points across a U+002E (.), so splitting first is safe; labels
    // split further by other full stops are libidn2's to split.
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string_view label = labels[i];
      if (i != 0) result.push_back('.');
      if (is_ascii(label) && !starts_with_xn(label)) {
        append_lower(result, label);
        continue;
      }
      // A NUL would end libidn2's string early; it is a forbidden domain
      // code point, which fails below in any case.
      if (label.find('\0') != std::string_view::npos) {
        return fail(StandardError::domain_invalid_code_point);
      }
      std::string converted;
      if (is_ascii(label)) {
        append_lower(converted, label);  // an A-label, checked below
      } else if (auto mapped = unicode_to_ascii(std::string(label))) {
        converted = std::move(*mapped);
      } else {
        return fail(StandardError::domain_to_ascii);
      }
      for (std::string_view part : split_dots(converted)) {
        if (starts_with_xn(part) && !is_valid_a_label(part)) {
          return fail(StandardError::domain_to_ascii);
        }
      }
      result += converted;
    }
  }
  // 4. If result is the empty string, domain-to-ASCII validation error,
  // return failure.
  if (result.empty()) return fail(StandardError::domain_to_ascii);
  // 5. If result contains a forbidden domain code point,
  // domain-invalid-code-point validation error, return failure.
  if (contains_forbidden_domain_code_point(result)) {
    return fail(StandardError::domain_invalid_code_point);
  }
  return result;
}

}  // namespace norwen::url::detail
