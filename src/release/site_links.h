// The addresses a launcher opens in the browser: https on the publisher's
// website, with or without "www.". The page's links and a release's news
// links are judged by this one rule, by the launcher when the page asks to
// open one and by the publisher before it ships a news item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norwen {

// An allowed address pattern "https://HOST/*": the scheme and the host.
struct UrlPattern {
  std::string scheme;
  std::string host;

  bool operator==(const UrlPattern&) const = default;
};

// "https://host/*" as a pattern; nothing for any other form (no "/*" at the
// end, an empty host, a host with a port, a user name, a path or a '*').
std::optional<UrlPattern> parse_url_pattern(std::string_view text);

// The patterns this build's launcher opens: https on the website host given
// to the build, without a leading "www." and with one, in that order.
std::vector<UrlPattern> site_link_patterns();

// The address to hand to the opener, serialised by the URL parser, when `url`
// is an absolute address matching one of `patterns` (scheme and host exactly,
// no user name or password, the scheme's default port); otherwise nothing.
std::optional<std::string> permitted_url(std::string_view url,
                                         const std::vector<UrlPattern>& patterns);

}  // namespace norwen
