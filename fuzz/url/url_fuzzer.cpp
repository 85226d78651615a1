// libFuzzer target for the URL parser: the input is split at its first NUL
// byte into a reference and a base. Every parse that succeeds must give an
// href that parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t nul = all.find('\0');
  std::string_view input = all.substr(0, nul);
  std::string_view base_text =
      nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);

  using norwen::url::Url;
  auto base = Url::parse(base_text);
  auto url = base ? Url::parse(input, &*base) : Url::parse(input);
  if (!url) {
    if (norwen::url::describe(url.error()).empty()) std::abort();
    return 0;
  }
  // Touch every accessor.
  std::size_t total = url->protocol().size() + url->username().size() + url->password().size() +
                      url->host().size() + url->hostname().size() + url->port().size() +
                      url->pathname().size() + url->search().size() + url->hash().size() +
                      url->origin().size();
  const std::string href = url->href();
  if (total > 4 * href.size() + 64) std::abort();
  // The serialization is a fixed point of parsing.
  auto again = Url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
