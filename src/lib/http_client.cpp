/*
 * Performs whole-body GETs for the launcher's commands, sets up its two kinds of client and words
 * the log line of an exchange. Each profile function copies its limits, test CA file and observer
 * from the engine options into a profile, and build turns that into a transport and a client. Each
 * get then creates its own engine on the client's shared transport and collects the answer through
 * callbacks.
 */
#include "lib/http_client.h"

#include <optional>

#include "lib/body_buffer.h"
#include "lib/commands.h"
#include "platform/http_status.h"

namespace norwen {
namespace {

Result<HttpClient> build(platform::HttpProfile profile, const Clock& clock) {
  // Set here and not by the callers, so that both profiles send the same User-Agent.
  profile.user_agent = std::string("NorwenLauncher/") + kLauncherVersion;
  auto transport = platform::HttpTransport::create(std::move(profile));
  if (!transport) return Error(ErrorCode::network, transport.error().description);
  return HttpClient(std::move(transport).value(), clock);
}

}  // namespace

platform::HttpResult<HttpResponse> HttpClient::get(const std::string& url,
                                                   const std::function<bool(int status)>& read_body,
                                                   std::size_t body_limit) const {
  return get(platform::HttpRequest{.url = url}, read_body, body_limit);
}

platform::HttpResult<HttpResponse> HttpClient::get(const platform::HttpRequest& request,
                                                   const std::function<bool(int status)>& read_body,
                                                   std::size_t body_limit) const {
  // The callbacks below write to this function's locals by reference, so those are read only after
  // run() has returned, and the engine goes away with the call.
  auto engine = platform::HttpEngine::create(transport_, *clock_);
  if (!engine) return engine.error();
  HttpResponse response;
  BodyBuffer body(body_limit);
  std::optional<platform::HttpFailure> failure;
  bool skipped = false;
  bool too_long = false;
  (*engine)->add_transfer(
      request, {.on_head =
                    [&](const platform::HttpResponseHead& head) {
                      response.status = head.status;
                      response.head = head;
                      // With an empty read_body nothing is skipped and a body of whatever status
                      // is read; a caller that wants to drop error bodies must pass one.
                      skipped = read_body && !read_body(head.status);
                      if (!skipped && head.content_length) body.expect(*head.content_length);
                      return !skipped;
                    },
                .on_data =
                    [&](std::string_view data) {
                      too_long = !body.append(data);
                      return !too_long;
                    },
                .on_done = [&](const std::optional<platform::HttpFailure>& f) { failure = f; }});
  (*engine)->run();
  // The caller's own reasons come before `failure`, because a transfer stopped by a callback that
  // returned false can also be reported to on_done as failed. Tested the other way round, a
  // skipped body would come back as an error and its status would be lost.
  if (skipped) return response;
  if (too_long) return platform::http_failure(platform::HttpPhase::body);
  if (failure) return *failure;
  response.body = body.take();
  return response;
}

Result<HttpClient> metadata_client(const EngineOptions& options, const Clock& clock) {
  platform::HttpProfile profile;
  profile.limits.total = options.metadata_total_timeout;
  profile.test_ca_file = options.test_ca_file;
  profile.observer = options.http_observer;
  return build(std::move(profile), clock);
}

Result<HttpClient> download_client(const EngineOptions& options,
                                   std::optional<std::uint64_t> rate_limit) {
  platform::HttpProfile profile;
  profile.rate_limit = rate_limit;
  // No total limit is set, since the time a download needs grows with its size; only connecting
  // and reading are bounded.
  profile.limits.connect = options.download_connect_timeout;
  profile.limits.read = options.download_read_timeout;
  profile.test_ca_file = options.test_ca_file;
  profile.observer = options.http_observer;
  // The update run drives its own engine on the transport, on its own clock.
  return build(std::move(profile), steady_clock());
}

std::string request_line(const platform::HttpExchange& exchange) {
  std::string line = "GET " + std::string(exchange.url) + " -> ";
  if (exchange.final_url != exchange.url) line += std::string(exchange.final_url) + " -> ";
  // A caller that stops reading (a failing status, a body past its limit)
  // reports that itself.
  const platform::HttpFailure* failure =
      exchange.failure != nullptr && exchange.failure->phase != platform::HttpPhase::aborted
          ? exchange.failure
          : nullptr;
  if (!exchange.status) {
    // Reached without a head, so there is no status to print. A transfer aborted by the caller
    // this early has had its failure filtered out above and reads "no response".
    return line + (failure != nullptr ? failure->description : "no response");
  }
  line += platform::http_status_text(*exchange.status);
  // A caller that refuses the body of a 404 leaves an aborted failure, which was dropped above, so
  // the line ends at "404 Not Found" with nothing added.
  if (failure != nullptr) line += ", then " + failure->description;
  return line;
}

}  // namespace norwen
