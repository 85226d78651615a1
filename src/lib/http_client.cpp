#include "lib/http_client.h"

#include <algorithm>
#include <new>
#include <optional>

#include "lib/commands.h"
#include "platform/http_status.h"
#include "platform/memory.h"

namespace norwen {
namespace {

// Spare capacity kept past a body's text (the JSON reader's padding).
constexpr std::size_t kBodySlack = 64;

// Lays `body` out once at the announced `length` instead of copying it as it
// doubles: a manifest can be tens of MiB. Only a hint: past `limit`, or when
// the room cannot be had, the body grows as it comes.
void reserve(std::string& body, std::uint64_t length, std::size_t limit) {
  if (length > limit || length > body.max_size() - kBodySlack) return;
  try {
    body.reserve(length + kBodySlack);
    platform::prefer_huge_pages(body.data(), body.capacity());
  } catch (const std::bad_alloc&) {
  }
}

Result<HttpClient> build(platform::HttpProfile profile) {
  profile.user_agent = std::string("NorwenLauncher/") + kLauncherVersion;
  auto transport = platform::HttpTransport::create(std::move(profile));
  if (!transport) return Error(ErrorCode::network, transport.error().description);
  return HttpClient(std::move(transport).value());
}

}  // namespace

platform::HttpResult<HttpResponse> HttpClient::get(const std::string& url,
                                                   const std::function<bool(int status)>& read_body,
                                                   std::size_t body_limit) const {
  auto engine = platform::HttpEngine::create(transport_, *clock_);
  if (!engine) return engine.error();
  HttpResponse response;
  std::optional<platform::HttpFailure> failure;
  bool skipped = false;
  bool too_long = false;
  (*engine)->add_transfer(
      {.url = url},
      {.on_head =
           [&](const platform::HttpResponseHead& head) {
             response.status = head.status;
             skipped = read_body && !read_body(head.status);
             if (!skipped && head.content_length)
               reserve(response.body, *head.content_length, body_limit);
             return !skipped;
           },
       .on_data =
           [&](std::string_view data) {
             if (data.size() > body_limit - response.body.size()) {
               too_long = true;
               return false;
             }
             // Grown by hand so that some room always stays past the
             // text: the JSON reader needs a few bytes of padding there
             // and would otherwise copy the whole body to get them.
             const std::size_t needed = response.body.size() + data.size() + kBodySlack;
             if (needed > response.body.capacity()) {
               response.body.reserve(std::max(needed, 2 * response.body.capacity()));
             }
             response.body.append(data);
             return true;
           },
       .on_done = [&](const std::optional<platform::HttpFailure>& f) { failure = f; }});
  (*engine)->run();
  if (skipped) return response;
  if (too_long) return platform::http_failure(platform::HttpPhase::body);
  if (failure) return *failure;
  return response;
}

Result<HttpClient> metadata_client(const EngineOptions& options) {
  platform::HttpProfile profile;
  profile.limits.total = options.metadata_total_timeout;
  profile.test_ca_file = options.test_ca_file;
  profile.observer = options.http_observer;
  return build(std::move(profile));
}

Result<HttpClient> download_client(const EngineOptions& options,
                                   std::optional<std::uint64_t> rate_limit) {
  platform::HttpProfile profile;
  profile.rate_limit = rate_limit;
  profile.limits.connect = options.download_connect_timeout;
  profile.limits.read = options.download_read_timeout;
  profile.test_ca_file = options.test_ca_file;
  profile.observer = options.http_observer;
  return build(std::move(profile));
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
    return line + (failure != nullptr ? failure->description : "no response");
  }
  line += platform::http_status_text(*exchange.status);
  if (failure != nullptr) line += ", then " + failure->description;
  return line;
}

}  // namespace norwen
