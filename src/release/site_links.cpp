#include "release/site_links.h"

#include "base/build_info.h"
#include "url/url.h"

namespace norwen {
namespace {

// Longer addresses are refused outright: no page link comes near it.
constexpr std::size_t kMaxUrlLength = 4096;

}  // namespace

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !text.ends_with("/*")) return std::nullopt;
  UrlPattern pattern{std::string(text.substr(0, sep)),
                     std::string(text.substr(sep + 3, text.size() - sep - 3 - 2))};
  if (pattern.host.empty() || pattern.host.find_first_of("/:@*") != std::string::npos) {
    return std::nullopt;
  }
  return pattern;
}

std::vector<UrlPattern> site_link_patterns() {
  // The build names the website by its web host, which may carry "www.".
  std::string_view site = build_info::kWebHost;
  if (site.starts_with("www.")) site.remove_prefix(4);
  return {{"https", std::string(site)}, {"https", "www." + std::string(site)}};
}

std::optional<std::string> permitted_url(std::string_view text,
                                         const std::vector<UrlPattern>& patterns) {
  if (text.size() > kMaxUrlLength) return std::nullopt;
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  const url::Url& address = *parsed;
  // "https://site@evil.example/" names evil.example; "https://evil@site/"
  // carries credentials no link of ours has. Both are refused.
  if (!address.username().empty() || !address.password().empty()) return std::nullopt;
  if (address.host_kind() != url::HostKind::domain || address.port_number()) return std::nullopt;
  for (const UrlPattern& pattern : patterns) {
    if (address.scheme() == pattern.scheme && address.hostname() == pattern.host) {
      return address.href();
    }
  }
  return std::nullopt;
}

}  // namespace norwen
