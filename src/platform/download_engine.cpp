/*
 * Runs HTTP GETs and timers in a single-threaded loop over one libcurl multi handle. add() and
 * after() only queue work; run() starts it, lets libcurl call on_header and on_write, and ends
 * started transfers in finish(). A transfer moves from `to_start` to `active` and is destroyed
 * just before its on_done is called. Callbacks run inside the loop and may queue more work, so an
 * entry leaves its container before its completion or timer function is called. No lock guards
 * this state, so an engine belongs to one thread.
 */
#include "platform/download_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

namespace norwen::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent = "NorwenLauncher/0.1.0";
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string for_url(const char* phrase, const std::string& url) {
  return std::string(phrase) + " for url (" + url + ")";
}

}  // namespace

struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  TransferCallbacks callbacks;
  std::string url;
  Clock::time_point last_activity;
  bool has_location = false;  // the header block being read names a Location
  bool head_done = false;     // the final response head has arrived
  bool aborted = false;
  bool timed_out = false;
};

struct DownloadEngine::Impl {
  DownloadLimits limits;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // The easy handles point to this list, which libcurl does not copy. Members are destroyed in
  // reverse order, so the handles in `active` and `to_start` go before the list and the multi
  // handle.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  std::vector<std::unique_ptr<Transfer>> to_start;  // added from callbacks
  std::deque<std::function<void()>> ready;          // completions due at once
  std::multimap<Clock::time_point, std::function<void()>> timers;

  static size_t on_header(char* data, size_t size, size_t count, void* user);
  static size_t on_write(char* data, size_t size, size_t count, void* user);

  // Tells the final status; false when the callback asked to abort.
  static bool deliver_status(Transfer& t) {
    t.head_done = true;
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (t.callbacks.on_status && !t.callbacks.on_status(status)) t.aborted = true;
    return !t.aborted;
  }

  void finish(CURL* easy, CURLcode code);
  void start_pending();
  void expire_stalled(Clock::time_point now);
  Clock::time_point next_deadline(Clock::time_point now) const;
};

// libcurl hands over one header line per call, for each response of a redirect chain. Returning 0
// instead of n makes it fail the transfer, which is how an abort takes effect.
size_t DownloadEngine::Impl::on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  const std::string_view line(data, n);
  // A status line opens a new response, so a Location seen in the one before no longer counts.
  if (line.starts_with("HTTP/")) {
    t.has_location = false;
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
    std::string name(line.substr(0, 9));
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "location:") t.has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    // A 302 with Location is passed over and the next response awaited; a 302 without one is not
    // followed, so it is final. head_done keeps a blank line after trailers from telling the
    // status twice.
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // An interim answer (1xx) or a redirect that will be followed is not the
    // final head.
    const bool followed = status >= 300 && status < 400 && t.has_location;
    // The status goes out before the first body block.
    if (status >= 200 && !followed && !t.head_done && !deliver_status(t)) return 0;
  }
  return n;
}

size_t DownloadEngine::Impl::on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_activity = Clock::now();
  if (t.aborted) return 0;
  if (!t.head_done && !deliver_status(t)) return 0;
  if (t.callbacks.on_data && !t.callbacks.on_data(std::string_view(data, n))) {
    t.aborted = true;
    return 0;
  }
  return n;
}

void DownloadEngine::Impl::finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi.get(), easy);

  std::optional<std::string> failure;
  // An empty body: the status has not been told yet.
  if (code == CURLE_OK && !t->timed_out && !t->aborted && !t->head_done) deliver_status(*t);
  // Tested first because the 0 returned by a callback arrives here as an ordinary libcurl write
  // error. For an empty body, deliver_status just above can also set it.
  if (t->aborted) {
    failure = "aborted";
  } else if (t->timed_out) {
    failure = t->head_done ? std::string("request or response body error")
                           : for_url("error sending request", t->url);
  } else if (code != CURLE_OK) {
    // CURLE_UNSUPPORTED_PROTOCOL can come from the first address or from a redirect target; a
    // count above 0 blames the redirect.
    long redirects = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (code == CURLE_BAD_CONTENT_ENCODING) {
      failure = "error decoding response body";
    } else if (code == CURLE_TOO_MANY_REDIRECTS ||
               (redirects > 0 && code == CURLE_UNSUPPORTED_PROTOCOL)) {
      failure = for_url("error following redirect", t->url);
    } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      failure = for_url("builder error", t->url);
    } else if (t->head_done) {
      failure = "request or response body error";
    } else {
      failure = for_url("error sending request", t->url);
    }
  }
  const bool aborted = t->aborted;
  // on_done is moved out so that it outlives the transfer. The handle and the transfer's other
  // callbacks are destroyed before it runs.
  auto on_done = std::move(t->callbacks.on_done);
  t.reset();
  if (on_done) on_done(std::move(failure), aborted);
}

// libcurl refuses curl_multi_add_handle from inside its own callbacks, so add() queues and this
// runs between calls to libcurl. The loop also picks up transfers added by an on_done that
// finish() calls below.
void DownloadEngine::Impl::start_pending() {
  while (!to_start.empty()) {
    std::unique_ptr<Transfer> t = std::move(to_start.front());
    to_start.erase(to_start.begin());
    CURL* easy = t->easy.get();
    t->last_activity = Clock::now();
    Transfer* raw = t.get();
    active.emplace(easy, std::move(t));
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
      // Treated like a request that could not be sent.
      raw->timed_out = true;
      finish(easy, CURLE_FAILED_INIT);
    }
  }
}

// Handles are collected first because finish() erases from `active`, which would invalidate the
// iterator of the running loop.
void DownloadEngine::Impl::expire_stalled(Clock::time_point now) {
  std::vector<CURL*> stalled;
  for (auto& [easy, t] : active) {
    if (now - t->last_activity >= limits.read_timeout) {
      t->timed_out = true;
      stalled.push_back(easy);
    }
  }
  for (CURL* easy : stalled) finish(easy, CURLE_OPERATION_TIMEDOUT);
}

// The earliest of one second from now, the first timer and each transfer's stall time. Under the
// 60 s default, a transfer last active 59.9 s ago gives now + 100 ms unless a timer is due sooner.
Clock::time_point DownloadEngine::Impl::next_deadline(Clock::time_point now) const {
  Clock::time_point next = now + std::chrono::seconds(1);
  if (!timers.empty()) next = std::min(next, timers.begin()->first);
  for (const auto& [easy, t] : active)
    next = std::min(next, t->last_activity + limits.read_timeout);
  return next;
}

Result<std::unique_ptr<DownloadEngine>> DownloadEngine::create(DownloadLimits limits) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  auto impl = std::make_unique<Impl>();
  impl->limits = std::move(limits);
  impl->multi.reset(curl_multi_init());
  impl->headers.reset(curl_slist_append(nullptr, "Accept: */*"));
  if (!initialised || !impl->multi || !impl->headers) {
    return Error(ErrorCode::network, "builder error");
  }
  return std::unique_ptr<DownloadEngine>(new DownloadEngine(std::move(impl)));
}

DownloadEngine::DownloadEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Transfers still active are detached before their handles are freed; their on_done is not called.
DownloadEngine::~DownloadEngine() {
  for (auto& [easy, t] : impl_->active) curl_multi_remove_handle(impl_->multi.get(), easy);
}

void DownloadEngine::add(const std::string& url, TransferCallbacks callbacks) {
  auto t = std::make_unique<Transfer>();
  t->url = url;
  t->callbacks = std::move(callbacks);
  t->easy.reset(curl_easy_init());
  CURL* e = t->easy.get();
  const bool scheme_ok = url.starts_with("http://") || url.starts_with("https://");
  if (e == nullptr || !scheme_ok) {
    auto on_done = std::move(t->callbacks.on_done);
    std::string failure =
        e == nullptr ? std::string("builder error") : for_url("builder error", url);
    // Queued instead of called here, so that on_done runs inside run() and never under the caller
    // of add().
    impl_->ready.push_back([on_done = std::move(on_done), failure = std::move(failure)] {
      if (on_done) on_done(failure, false);
    });
    return;
  }
  const auto& limits = impl_->limits;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl_->headers.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_CAINFO,
                   limits.test_ca_file.empty() ? kSystemRoots : limits.test_ca_file.c_str());
  // Connecting has its own limit, but no total time is set, so a large file may take as long as
  // data keeps arriving. expire_stalled() ends the silent transfers.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  // The raw pointer stays valid when the owning unique_ptr moves from `to_start` to `active`, as
  // the Transfer itself stays where it is.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  impl_->to_start.push_back(std::move(t));
}

void DownloadEngine::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  impl_->timers.emplace(Clock::now() + delay, std::move(fn));
}

void DownloadEngine::run() {
  Impl& d = *impl_;
  while (!d.active.empty() || !d.to_start.empty() || !d.ready.empty() || !d.timers.empty()) {
    while (!d.ready.empty()) {
      auto fn = std::move(d.ready.front());
      d.ready.pop_front();
      fn();
    }
    // `now` is read once, so timers that fall due while these run are left for the next pass and
    // the transfers get their turn.
    for (auto now = Clock::now(); !d.timers.empty() && d.timers.begin()->first <= now;) {
      auto fn = std::move(d.timers.begin()->second);
      d.timers.erase(d.timers.begin());
      fn();
    }
    d.start_pending();
    if (!d.active.empty()) {
      int running = 0;
      curl_multi_perform(d.multi.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(d.multi.get(), &left)) {
        // Both fields are passed by value, since the message is no longer valid once finish()
        // removes the handle.
        if (msg->msg == CURLMSG_DONE) d.finish(msg->easy_handle, msg->data.result);
      }
      // Comes after the perform, so that data already waiting renews last_activity before the
      // test.
      d.expire_stalled(Clock::now());
    }
    if (!d.ready.empty() || !d.to_start.empty()) continue;
    if (d.active.empty() && d.timers.empty()) break;
    const auto now = Clock::now();
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(d.next_deadline(now) - now);
    // The cast drops fractions, so 2.7 ms becomes 2; the added 1 keeps the poll from ending just
    // short of the deadline and spinning. With only timers left, curl_multi_poll still sleeps for
    // the given time.
    curl_multi_poll(d.multi.get(), nullptr, 0,
                    static_cast<int>(std::max<long>(wait.count(), 0) + 1), nullptr);
  }
}

}  // namespace norwen::platform
