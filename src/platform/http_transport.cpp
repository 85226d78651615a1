/*
 * Sets up libcurl easy handles for GET requests from one profile: TLS roots, headers, proxy and
 * protocol limits. A transport is made through create, which prepares what handles share: the
 * default header list and any test certificates. A handle then goes through configure for its
 * lasting options, and through set_headers and set_target for what differs per request. Handles
 * keep raw pointers into the transport, so it must outlive them. Steps report failure as false or
 * as an HttpFailure, whose texts are also built here.
 */
#include "platform/http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/ascii.h"

namespace norwen::platform {
namespace {

// Debian's ca-certificates bundle: the Mozilla root set.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The global libcurl setup runs once per process, however many threads create transports; later
// calls return the first outcome, so a failure is never retried.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// A variable that is set but empty counts as unset: with http_proxy="" and HTTP_PROXY=p the result
// is p. Order in the list is precedence.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

CURLcode tls_setup(CURL*, void* ssl_ctx, void* self) {
  static_cast<const HttpTransport*>(self)->add_test_roots(ssl_ctx);
  return CURLE_OK;
}

// The value goes through a C variadic call, so T must be exactly the type the option expects. This
// is why callers write 1L or cast enums to long.
template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// RFC 9110's token: what a field name may be made of.
bool is_token(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    const char lower = to_lower_ascii(c);
    return is_ascii_digit(c) || (lower >= 'a' && lower <= 'z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// The explicit length 3 keeps the NUL in the searched set; a plain literal would end before it.
// Refusing line breaks stops a value from adding header lines of its own.
bool is_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

constexpr const char* kAccept = "Accept: */*";

}  // namespace

// Only the request, send and redirect texts carry the URL. Body and aborted share one text, so
// callers must tell them apart by the phase.
HttpFailure http_failure(HttpPhase phase, const std::string& url) {
  switch (phase) {
    case HttpPhase::build:
      return {phase, "builder error"};
    case HttpPhase::request:
      return {phase, "builder error for url (" + url + ")"};
    case HttpPhase::send:
      return {phase, "error sending request for url (" + url + ")"};
    case HttpPhase::redirect:
      return {phase, "error following redirect for url (" + url + ")"};
    case HttpPhase::body:
      return {phase, "request or response body error"};
    case HttpPhase::decode:
      return {phase, "error decoding response body"};
    case HttpPhase::aborted:
      return {phase, "request or response body error"};
    case HttpPhase::handler:
      return {phase, "response handler failed"};
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return {HttpPhase::body, "request or response body error"};
}

// The all_proxy value fills in per scheme: with only all_proxy and https_proxy set, http uses the
// former and https the latter.
HttpProxySettings HttpProxySettings::from_environment() {
  HttpProxySettings s;
  std::string all = first_set({"all_proxy", "ALL_PROXY"});
  s.http = first_set({"http_proxy", "HTTP_PROXY"});
  if (s.http.empty()) s.http = all;
  s.https = first_set({"https_proxy", "HTTPS_PROXY"});
  if (s.https.empty()) s.https = all;
  s.no_proxy = first_set({"no_proxy", "NO_PROXY"});
  return s;
}

bool http_requestable(const std::string& url, std::string* scheme_out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  char* host = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && *host != '\0';
  if (ok) {
    std::string s = scheme;
    ok = s == "http" || s == "https";
    if (ok && scheme_out != nullptr) *scheme_out = s;
  }
  // Both may still be null after a failed step, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  return ok;
}

HttpTransport::HttpTransport(HttpProfile profile)
    : profile_(std::move(profile)), proxies_(HttpProxySettings::from_environment()) {}

HttpTransport::~HttpTransport() {
  for (void* cert : test_roots_) X509_free(static_cast<X509*>(cert));
  curl_slist_free_all(static_cast<curl_slist*>(default_headers_));
}

// On an early return the shared_ptr destroys the half-built transport, whose destructor frees the
// header list and the certificates read so far.
HttpResult<std::shared_ptr<const HttpTransport>> HttpTransport::create(HttpProfile profile) {
  if (!curl_ready()) return http_failure(HttpPhase::build);
  std::shared_ptr<HttpTransport> t(new HttpTransport(std::move(profile)));
  t->default_headers_ = curl_slist_append(nullptr, kAccept);
  if (t->default_headers_ == nullptr) return http_failure(HttpPhase::build);
  if (!t->profile_.test_ca_file.empty()) {
    BIO* bio = BIO_new_file(t->profile_.test_ca_file.c_str(), "r");
    // Reads certificates until PEM reading fails, which is also how the end of the file shows. A
    // file that cannot be opened skips the loop and ends in the empty check below.
    while (bio != nullptr) {
      X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      t->test_roots_.push_back(cert);
    }
    BIO_free(bio);
    // The read that ends the loop leaves an entry in this thread's OpenSSL error queue, which a
    // later TLS call could mistake for its own.
    ERR_clear_error();
    if (t->test_roots_.empty()) return http_failure(HttpPhase::build);
  }
  return std::shared_ptr<const HttpTransport>(std::move(t));
}

void HttpTransport::add_test_roots(void* ssl_ctx) const {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference, so test_roots_ keeps ownership and the same certificates
  // serve every TLS context.
  for (void* cert : test_roots_) X509_STORE_add_cert(store, static_cast<X509*>(cert));
  ERR_clear_error();
}

bool HttpTransport::configure(void* handle) const {
  CURL* e = static_cast<CURL*>(handle);
  bool ok = set(e, CURLOPT_NOSIGNAL, 1L) &&
            // Larger receive blocks mean fewer callbacks and system calls
            // per megabyte on big downloads.
            set(e, CURLOPT_BUFFERSIZE, 256L * 1024) &&
            set(e, CURLOPT_USERAGENT, profile_.user_agent.c_str()) &&
            set(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(default_headers_)) &&
            // libcurl sends exactly this header and decodes what comes back.
            set(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate") &&
            set(e, CURLOPT_FOLLOWLOCATION, 0L) && set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
            set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) &&
            set(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
            set(e, CURLOPT_CAINFO, kSystemRoots) &&
            set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
            // A proxy's answer to CONNECT is not the response head.
            set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (ok && profile_.limits.connect) {
    ok = set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(profile_.limits.connect->count()));
  }
  // The callback runs after libcurl has loaded its own roots, so the test roots add to the system
  // bundle.
  if (ok && !test_roots_.empty()) {
    ok = set(e, CURLOPT_SSL_CTX_FUNCTION, &tls_setup) &&
         set(e, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(this));
  }
  return ok;
}

// Passes ownership of the built list to the caller through `list`, also on failure. libcurl does
// not copy it, so it may be freed only once the handle no longer uses it.
bool HttpTransport::set_headers(void* handle,
                                const std::vector<std::pair<std::string, std::string>>& extra,
                                void** list) const {
  CURL* e = static_cast<CURL*>(handle);
  *list = nullptr;
  // Setting the shared list again matters for a reused handle, which would otherwise still point
  // to the previous request's list. `list` stays null, so the caller has nothing to free.
  if (extra.empty()) return set(e, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(default_headers_));
  curl_slist* built = curl_slist_append(nullptr, kAccept);
  bool ok = built != nullptr;
  for (const auto& [name, value] : extra) {
    if (!ok) break;
    ok = is_token(name) && is_field_value(value);
    // "Name:" alone would tell libcurl to drop that header; "Name;" sends
    // it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // A failed append returns null and leaves the old list intact, so `built` is replaced only on
    // success and stays freeable.
    curl_slist* longer = ok ? curl_slist_append(built, line.c_str()) : nullptr;
    ok = longer != nullptr;
    if (ok) built = longer;
  }
  *list = built;
  return ok && set(e, CURLOPT_HTTPHEADER, built);
}

bool HttpTransport::set_target(void* handle, const std::string& url) const {
  CURL* e = static_cast<CURL*>(handle);
  std::string scheme;
  if (!http_requestable(url, &scheme)) return false;
  // Always set, even when empty: libcurl would otherwise read the
  // environment itself, with different rules (it ignores HTTP_PROXY).
  const std::string& proxy = scheme == "https" ? proxies_.https : proxies_.http;
  return set(e, CURLOPT_URL, url.c_str()) && set(e, CURLOPT_PROXY, proxy.c_str()) &&
         set(e, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
}

}  // namespace norwen::platform
