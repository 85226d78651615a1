// The HTTP client's fixed settings and its failure vocabulary, over libcurl.
// An HttpTransport is one built client: its profile (time limits), the proxy
// variables read when it was built, and any extra test roots. It is immutable
// and may be shared between threads; requests run on an HttpEngine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace norwen::platform {

// Where a request failed. The description text follows from the phase alone.
enum class HttpPhase {
  build,     // the client could not be built: "builder error"
  request,   // the address cannot be requested: "builder error for url (…)"
  send,      // before the final response head arrived: "error sending request for url (…)"
  redirect,  // too many redirects or an unusable target: "error following redirect for url (…)"
  body,      // while the body was read: "request or response body error"
  decode,    // gzip or deflate data was bad: "error decoding response body"
  aborted,   // a caller's callback asked to stop; never shown to anybody
  handler,   // a caller's callback threw: "response handler failed: <what it threw>"
};

struct HttpFailure {
  HttpPhase phase = HttpPhase::build;
  std::string description;

  bool operator==(const HttpFailure&) const = default;
};

// The failure of `phase`, with its description; `url` is used by the phases
// whose text names the address.
HttpFailure http_failure(HttpPhase phase, const std::string& url = {});

template <class T>
using HttpResult = Result<T, HttpFailure>;

// Time limits of one client profile; an empty one does not apply.
struct HttpLimits {
  // From the start of a request (redirects included) to the last body byte.
  std::optional<std::chrono::milliseconds> total;
  // TCP and TLS set-up of one connection.
  std::optional<std::chrono::milliseconds> connect;
  // The final response head must arrive within this time of the request's
  // start, and each later piece of the body within this time of the one
  // before.
  std::optional<std::chrono::milliseconds> read;
};

// A request as it ended, for an observer.
struct HttpExchange {
  std::string_view url;        // as requested
  std::string_view final_url;  // after redirects; the same when there were none
  std::optional<int> status;   // of the final head, when one arrived
  const HttpFailure* failure;  // how it failed, or nullptr
};

// Told of each request as it ends, on the thread that ran it; several
// threads may call it at once.
using HttpObserver = std::function<void(const HttpExchange& exchange)>;

struct HttpProfile {
  std::string user_agent;
  HttpLimits limits;
  // The most decoded body bytes per second that all transfers of one
  // HttpEngine on this client receive together; none, no limit. The engine
  // holds its transfers back to keep it.
  std::optional<std::uint64_t> rate_limit;
  // Only a diagnostic front end sets it (norwenctl --verbose).
  HttpObserver observer;
  // A PEM file of extra roots trusted besides the system bundle. Only tests
  // set it (through EngineOptions); production has no way to add roots.
  std::string test_ca_file;
};

// The proxies a client uses, read from the environment when it is built.
struct HttpProxySettings {
  std::string http;      // http_proxy, HTTP_PROXY, then all_proxy, ALL_PROXY
  std::string https;     // https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY
  std::string no_proxy;  // no_proxy, NO_PROXY

  // Reads the variables; a lower-case name wins over its upper-case twin and
  // an empty value counts as unset.
  static HttpProxySettings from_environment();
};

class HttpTransport {
 public:
  // Builds a client. Fails with "builder error" when libcurl cannot start or
  // the test root file cannot be read.
  static HttpResult<std::shared_ptr<const HttpTransport>> create(HttpProfile profile);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  const HttpProfile& profile() const { return profile_; }
  const HttpProxySettings& proxies() const { return proxies_; }

  // Applies the shared settings to a fresh libcurl easy handle (a CURL*):
  // headers, decoding, protocols, TLS, roots, connect limit. Redirects are
  // left to the engine. False when libcurl refuses a setting.
  bool configure(void* easy) const;
  // Sets the request headers of the next transfer on `easy`: the client's
  // own, then `extra`. A list built for `extra` goes to `list` (a
  // curl_slist*, which the caller frees with curl_slist_free_all once the
  // transfer is over); none is built when `extra` is empty. False when a
  // name is no token, a value holds a line break, or libcurl refuses.
  bool set_headers(void* easy, const std::vector<std::pair<std::string, std::string>>& extra,
                   void** list) const;
  // Sets the address of the next hop and the proxy its scheme calls for.
  // False when the address is not http(s) with a host, or libcurl refuses it.
  bool set_target(void* easy, const std::string& url) const;
  // Adds the test roots to a TLS context (an SSL_CTX*) that libcurl is
  // setting up; the system bundle stays trusted.
  void add_test_roots(void* ssl_ctx) const;

 private:
  explicit HttpTransport(HttpProfile profile);

  HttpProfile profile_;
  HttpProxySettings proxies_;
  std::vector<void*> test_roots_;    // X509*, owned
  void* default_headers_ = nullptr;  // curl_slist*, owned
};

// True for an address the client may request: scheme http or https and a
// host. `scheme_out` receives the scheme in lower case.
bool http_requestable(const std::string& url, std::string* scheme_out = nullptr);

}  // namespace norwen::platform
