// The host parser and its parts; used by the URL parser and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace norwen::url::detail {

struct Host {
  HostKind kind = HostKind::empty;
  std::string serialized;  // as it appears in the URL's serialization
};

// The host parser, with isOpaque true for non-special URLs. Failure: the
// classified failure.
Result<Host, Failure> parse_host(std::string_view input, bool is_opaque);

// True when the text holds a forbidden domain code point.
bool contains_forbidden_domain_code_point(std::string_view text);

// Domain to ASCII with beStrict false. Failure: the classified failure.
Result<std::string, Failure> domain_to_ascii(std::string_view domain);

}  // namespace norwen::url::detail
