// News links the launcher would open. The page opens an item's address only
// when the launcher's opener permission allows it (https on the website, with
// or without "www."); any other address would ship a link that silently does
// nothing, so the publisher refuses it.
#pragma once

#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace norwen::publish {

// Fails with `bad_manifest: news item <n> ("<title>"): the launcher opens only
// https addresses on <hosts>, not "<url>"` for the first item whose `url` is
// neither empty nor allowed by the launcher's own permission and rule.
Status check_news_links(const std::vector<NewsItem>& news);

}  // namespace norwen::publish
