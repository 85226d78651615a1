// Domain to ASCII: the Standard's ASCII fast path in our code, UTS #46
// ToASCII through ICU for everything else.
#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "base/ascii.h"
#include "base/utf8.h"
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

// True when a label of `domain`, split strictly on U+002E (.), starts with
// "xn--" in any letter case.
bool has_xn_label(std::string_view domain) {
  std::size_t start = 0;
  while (true) {
    if (starts_with_ignoring_ascii_case(domain.substr(start), "xn--")) return true;
    std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

struct UidnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// UTS #46 with the URL Standard's settings: nontransitional processing,
// CheckBidi and CheckJoiners on, UseSTD3ASCIIRules off (no
// UIDNA_USE_STD3_RULES). CheckHyphens and VerifyDnsLength have no switch in
// ICU; their error bits are ignored below. ICU documents the instance as
// unmodifiable, so every thread shares this one. Null when ICU could not
// load its data.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, UidnaClose> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) {
      uidna_close(idna);
      idna = nullptr;
    }
    return std::unique_ptr<UIDNA, UidnaClose>(idna);
  }();
  return instance.get();
}

// The error bits that the Standard's settings leave out: CheckHyphens=false
// (hyphens at either end of a label or in its third and fourth places) and
// VerifyDnsLength=false (empty labels, long labels, long names).
constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// UTS #46 ToASCII of well-formed UTF-8. Nothing when it records an error
// that the Standard's settings keep.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 2) return std::nullopt;
  // Mapping can lengthen a name (U+FDFA becomes 18 code points), so a first
  // guess that is too small is retried at the size that ICU asks for.
  std::string out(domain.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    // Without a kept error every label is ASCII; anything else is no
    // domain this parser should hand on.
    if (!is_ascii(out)) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

// "The domain to ASCII algorithm", with beStrict false.
Result<std::string, Failure> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain) && !has_xn_label(domain)) {
    // 1. "If beStrict is false, domain is an ASCII string, and strictly
    // splitting domain on U+002E (.) does not produce any item that starts
    // with an ASCII case-insensitive match for "xn--", this step is
    // equivalent to the UTS #46 ToASCII: set result to the result of
    // ASCII lowercasing domain."
    result.reserve(domain.size());
    for (char c : domain) result.push_back(to_lower_ascii(c));
  } else {
    // 2. Otherwise, UTS #46 ToASCII. Ill-formed UTF-8 (from percent-decoding)
    // would decode to U+FFFD, which UTS #46 disallows.
    if (!utf8::is_valid(domain)) return fail(StandardError::domain_to_ascii);
    auto converted = uts46_to_ascii(domain);
    // 3. If result is a failure value, domain-to-ASCII validation error,
    // return failure.
    if (!converted) return fail(StandardError::domain_to_ascii);
    result = std::move(*converted);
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
