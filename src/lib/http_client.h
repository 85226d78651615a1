// The two client profiles of the launcher and a whole-body GET. A client is
// built per command run and dropped with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_engine.h"
#include "platform/http_transport.h"
#include "updater/engine_options.h"

namespace norwen {

// The final response of a GET.
struct HttpResponse {
  int status = 0;
  std::string body;  // decoded; empty when the caller chose not to read it
  // The final head, with the response headers the request asked for.
  platform::HttpResponseHead head;
};

class HttpClient {
 public:
  // Requests run on `clock` (their total limit), which must outlive the
  // client.
  explicit HttpClient(std::shared_ptr<const platform::HttpTransport> transport,
                      const Clock& clock = steady_clock())
      : transport_(std::move(transport)), clock_(&clock) {}

  // GETs `url` and reads the whole body. When `read_body` is given it is
  // asked with the final status once the head arrives; if it answers false
  // the body is not read and the response comes back with an empty body.
  // Reading stops as soon as the decoded body passes `body_limit` bytes, and
  // the request then fails in the body phase. Fails with the client's
  // description; the failure's phase tells whether it happened before the
  // head (request, send, redirect) or after it (body, decode).
  platform::HttpResult<HttpResponse> get(
      const std::string& url, const std::function<bool(int status)>& read_body = {},
      std::size_t body_limit = std::numeric_limits<std::size_t>::max()) const;
  // The same for a request with headers of its own, whose response carries
  // the headers it asks for.
  platform::HttpResult<HttpResponse> get(
      const platform::HttpRequest& request, const std::function<bool(int status)>& read_body = {},
      std::size_t body_limit = std::numeric_limits<std::size_t>::max()) const;

  // For the update run, which drives its own engine on this client.
  const std::shared_ptr<const platform::HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<const platform::HttpTransport> transport_;
  const Clock* clock_;
};

// The line norwenctl --verbose writes for `exchange`: "GET <address> ->
// 404 Not Found", the status as error texts write it. After redirects the
// final address comes between ("GET <a> -> <b> -> 200 OK"); a request that
// got no head ends in its failure's description, and one whose body failed
// adds it ("200 OK, then request or response body error").
std::string request_line(const platform::HttpExchange& exchange);

// The manifest and server-status profile: a total limit per request, timed
// on `clock`, which must outlive the client. Fails with "network: builder
// error".
Result<HttpClient> metadata_client(const EngineOptions& options,
                                   const Clock& clock = steady_clock());
// The download profile: a connect limit and a read limit, no total, and
// `rate_limit` bytes per second for all the downloads of an engine together
// when one is given. Fails with "network: builder error".
Result<HttpClient> download_client(const EngineOptions& options,
                                   std::optional<std::uint64_t> rate_limit = std::nullopt);

}  // namespace norwen
