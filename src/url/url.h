// A parser and serializer for the WHATWG URL Standard (https://url.spec.whatwg.org/):
// the basic URL parser with an optional base, the host parser, the serializer
// and the origin. Accessors follow the JavaScript URL API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norwen::url {

// Why a text is not a URL. The Standard names many failures; each maps to
// exactly one of these (see the table in failure.cpp).
enum class Failure {
  relative_url_without_base,          // no scheme and no base
  relative_url_with_opaque_base,      // no scheme and the base has an opaque path
  empty_host,                         // a host is required but empty
  invalid_domain_character,           // a forbidden host or domain code point
  invalid_international_domain_name,  // domain-to-ASCII failed
  invalid_port_number,                // not a number, or above 65535
  invalid_ipv4_address,               // host ends in a number but is no IPv4 address
  invalid_ipv6_address,               // malformed bracketed host
};

// The fixed text of a failure, e.g. "relative URL without a base".
std::string_view describe(Failure failure);

enum class HostKind { domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // Parses `input` (UTF-8; ill-formed sequences count as U+FFFD) against
  // `base`, which may be null. Failure: the classified failure.
  static Result<Url, Failure> parse(std::string_view input, const Url* base = nullptr);
  // Parses `base` alone, then `input` against it. Failure: the first failure.
  static Result<Url, Failure> parse(std::string_view input, std::string_view base);

  // The serialization, e.g. "https://example.com/a?b#c".
  std::string href() const;
  // "https:"
  std::string protocol() const;
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // Host and port ("example.com:8080"), "" without a host.
  std::string host() const;
  // Host without port, "" without a host.
  std::string_view hostname() const;
  // The port in decimal, "" when none or the scheme's default.
  std::string port() const;
  std::string_view pathname() const { return path_; }
  // "?query", or "" when the query is absent or empty.
  std::string search() const;
  // "#fragment", or "" when the fragment is absent or empty.
  std::string hash() const;
  // The serialized origin ("https://example.com" or "null").
  std::string origin() const;

  std::string_view scheme() const { return scheme_; }
  bool is_special() const { return special_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool has_host() const { return host_.has_value(); }
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class Parser;

  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized: "[::1]", "10.0.0.1", "a.b"
  HostKind host_kind_ = HostKind::empty;
  std::optional<std::uint16_t> port_;
  // The path as serialized: "/a/b" for a list of segments (each one "/" and
  // the segment), the text itself when opaque.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace norwen::url
