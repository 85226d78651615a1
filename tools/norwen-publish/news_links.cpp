/*
 * Checks each news link against the launcher's own URL patterns and, at the first one not
 * permitted, builds an error that names the allowed hosts.
 */
#include "news_links.h"

#include <string>

#include "release/install_path.h"
#include "release/site_links.h"

namespace norwen::publish {

Status check_news_links(const std::vector<NewsItem>& news) {
  // The launcher opens exactly these; its window refuses to start with others.
  const std::vector<UrlPattern> allowed = site_link_patterns();
  for (std::size_t i = 0; i < news.size(); ++i) {
    const NewsItem& item = news[i];
    // An empty url means an item without a link, which is allowed.
    if (item.url.empty() || permitted_url(item.url, allowed)) continue;
    std::string hosts;
    for (std::size_t k = 0; k < allowed.size(); ++k) {
      // The last host is joined with " and ", so three read "a, b and c".
      if (k > 0) hosts += k + 1 < allowed.size() ? ", " : " and ";
      hosts += allowed[k].host;
    }
    return Error(ErrorCode::bad_manifest, "news item " + std::to_string(i + 1) + " (" +
                                              quoted_literal(item.title) +
                                              "): the launcher opens only https addresses on " +
                                              hosts + ", not " + quoted_literal(item.url));
  }
  return {};
}

}  // namespace norwen::publish
