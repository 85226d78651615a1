// Status codes as error texts write them.
#include "platform/http_status.h"

#include <gtest/gtest.h>

namespace norwen::testing {
namespace {

// Checks the text made from a status code against a table: the number, a space, then the
// registered phrase, or a fixed placeholder when there is none. An unknown code still yields a
// text that shows its number.
TEST(HttpStatusText, ThreeDigitsAndTheRegistryPhrase) {
  struct Case {
    long code;
    const char* text;
  };
  // 306 and 418 are listed in the registry as unused, so they get the placeholder just like 299
  // and 599.
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {304, "304 Not Modified"},
      {306, "306 <unknown status code>"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(platform::http_status_text(c.code), c.text);
  }
}

}  // namespace
}  // namespace norwen::testing
