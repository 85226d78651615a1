// Domain to ASCII: the Standard's ASCII fast path in our code, UTS #46
// ToASCII through libidn2 for everything else.
#include <idn2.h>

#include <memory>
#include <string>
#include <vector>

#include "url/failure.h"
#include "url/host.h"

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
// parser's to find: the domain ends in a number). libidn2 has no switch for CheckHyphens=false or
// VerifyDnsLength=false, so ASCII labels never go through it (for them
// ToASCII is lower-casing); only labels holding other code points or an
// "xn--" prefix do.
std::optional<std::string> idn2_to_ascii(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()),
                          reinterpret_cast<uint8_t**>(&out), IDN2_NONTRANSITIONAL);
  Idn2String owned(out);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  return std::string(out);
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
      auto converted = idn2_to_ascii(std::string(label));
      if (!converted) return fail(StandardError::domain_to_ascii);
      result += *converted;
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
