#include "platform/http_engine.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/ascii.h"

namespace norwen::platform {
namespace {

static_assert(std::is_same_v<curl_off_t, std::int64_t>, "on_progress's signature assumes this");

constexpr int kMaxRedirects = 10;
// Idle handles kept for reuse; more than the transfers a caller runs at once
// would only hold memory.
constexpr std::size_t kMaxIdleHandles = 16;
// Open connections kept for reuse between transfers.
constexpr std::size_t kMaxIdleConnections = 16;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimmed(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  return value.substr(first, last + 1 - first);
}

}  // namespace

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

struct HttpEngine::Transfer {
  HttpEngine* engine = nullptr;  // for its clock, inside libcurl's callbacks
  HttpTransferId id = 0;
  HttpRequest request;
  std::string url;  // the hop being requested
  HttpTransferCallbacks callbacks;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;  // the request's own, when it has any
  bool in_multi = false;
  bool ended = false;
  bool abort_requested = false;       // through abort()
  bool stopped = false;               // a callback answered false or threw
  std::optional<HttpFailure> thrown;  // what a callback threw, as a `handler` failure
  std::optional<HttpFailure> failure;
  int redirects = 0;
  Clock::TimePoint started;    // of the whole request, redirects included
  Clock::TimePoint last_data;  // hop start, head, or the latest body bytes
  curl_off_t received = 0;
  // The hop's response head as it arrives.
  HttpResponseHead head;
  bool location = false;
  bool head_done = false;    // the final head: on_head has been called
  bool redirecting = false;  // the head asked for a redirect we will follow
  bool paused = false;       // held by the caller until let_go()
  bool limited = false;      // held by the rate limit until the bucket fills

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  // Keeps the value of a header line `name: value` that the caller asked for.
  void keep_if_wanted(std::string_view name, std::string_view value) {
    for (const std::string& wanted : request.response_headers) {
      if (!equals_ignoring_ascii_case(wanted, name)) continue;
      for (auto& [key, kept] : head.headers) {
        if (equals_ignoring_ascii_case(key, name)) {
          kept.append(", ").append(value);
          return;
        }
      }
      head.headers.emplace_back(wanted, value);
      return;
    }
  }
};

HttpResult<std::unique_ptr<HttpEngine>> HttpEngine::create(
    std::shared_ptr<const HttpTransport> transport, const Clock& clock) {
  UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = wake.get();
  if (transport == nullptr || !poller.valid() || !wake.valid() ||
      ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, wake.get(), &watch) != 0) {
    return http_failure(HttpPhase::build);
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return http_failure(HttpPhase::build);
  std::unique_ptr<HttpEngine> engine(
      new HttpEngine(std::move(transport), clock, multi, std::move(poller), std::move(wake)));
  // libcurl's own limit on kept connections follows the number of handles
  // added, which drops as transfers end, and it would close connections that
  // the next transfers are about to reuse.
  if (curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections)) !=
          CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpEngine::on_socket) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, engine.get()) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpEngine::on_curl_timer) != CURLM_OK ||
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, engine.get()) != CURLM_OK) {
    return http_failure(HttpPhase::build);
  }
  if (const auto& rate = engine->transport_->profile().rate_limit; rate && *rate > 0) {
    engine->limiter_.emplace(*rate, clock.now());
  }
  engine->sleeper_ = clock.add_sleeper([e = engine.get()] { e->wake(); });
  return engine;
}

HttpEngine::HttpEngine(std::shared_ptr<const HttpTransport> transport, const Clock& clock,
                       void* multi, UniqueFd poller, UniqueFd wake)
    : transport_(std::move(transport)),
      clock_(clock),
      multi_(multi),
      poller_(std::move(poller)),
      wake_(std::move(wake)) {}

HttpEngine::~HttpEngine() {
  // First, so that no jump of the clock wakes an engine on its way out.
  sleeper_.reset();
  for (auto& [id, t] : transfers_) {
    if (t->in_multi) curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  }
  transfers_.clear();
  for (void* easy : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(easy));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

HttpTransferId HttpEngine::add_transfer(HttpRequest request, HttpTransferCallbacks callbacks) {
  auto t = std::make_unique<Transfer>();
  t->engine = this;
  t->id = ++next_transfer_;
  t->url = request.url;
  t->request = std::move(request);
  t->callbacks = std::move(callbacks);
  HttpTransferId id = t->id;
  transfers_.emplace(id, std::move(t));
  to_start_.push_back(id);
  return id;
}

bool HttpEngine::abort(HttpTransferId id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end() || it->second->ended) return false;
  // Ended by the loop: libcurl forbids removing a handle inside its callbacks.
  it->second->abort_requested = true;
  return true;
}

HttpTimerId HttpEngine::add_timer(std::chrono::milliseconds delay, std::function<void()> fire) {
  HttpTimerId id = ++next_timer_;
  timers_.emplace(id, Timer{clock_.now() + delay, std::move(fire)});
  return id;
}

bool HttpEngine::cancel_timer(HttpTimerId id) {
  return timers_.erase(id) > 0;
}

void HttpEngine::start(Transfer& t) {
  t.started = clock_.now();
  // set_target checks the address before the first hop goes out. A reused
  // handle keeps the transport's settings and callbacks; only the transfer
  // they report to changes.
  if (!idle_handles_.empty()) {
    t.easy = static_cast<CURL*>(idle_handles_.back());
    idle_handles_.pop_back();
  } else {
    t.easy = curl_easy_init();
    if (t.easy == nullptr || !transport_->configure(t.easy) ||
        curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &HttpEngine::on_header) != CURLE_OK ||
        curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &HttpEngine::on_body) != CURLE_OK ||
        curl_easy_setopt(t.easy, CURLOPT_XFERINFOFUNCTION, &HttpEngine::on_progress) != CURLE_OK ||
        curl_easy_setopt(t.easy, CURLOPT_NOPROGRESS, 0L) != CURLE_OK ||
        // Pieces small beside the bucket, so that a hold comes in time.
        (limiter_ && curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE,
                                      static_cast<long>(limiter_->piece_size())) != CURLE_OK)) {
      // Half configured: never kept for another transfer.
      if (t.easy != nullptr) curl_easy_cleanup(std::exchange(t.easy, nullptr));
      return end_transfer(t, http_failure(HttpPhase::request, t.url));
    }
  }
  // Set on a reused handle too: the list of the transfer before is gone.
  void* headers = nullptr;
  const bool headers_set = transport_->set_headers(t.easy, t.request.headers, &headers);
  t.headers = static_cast<curl_slist*>(headers);
  if (!headers_set || curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t) != CURLE_OK ||
      curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t) != CURLE_OK ||
      curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t) != CURLE_OK ||
      curl_easy_setopt(t.easy, CURLOPT_XFERINFODATA, &t) != CURLE_OK) {
    return end_transfer(t, http_failure(HttpPhase::request, t.url));
  }
  start_hop(t);
}

void HttpEngine::start_hop(Transfer& t) {
  t.head = HttpResponseHead{};
  t.location = false;
  t.head_done = false;
  t.redirecting = false;
  t.received = 0;
  t.last_data = clock_.now();
  if (!transport_->set_target(t.easy, t.url)) {
    return end_transfer(
        t, http_failure(t.redirects > 0 ? HttpPhase::redirect : HttpPhase::request, t.url));
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), t.easy) != CURLM_OK) {
    return end_transfer(t, http_failure(HttpPhase::send, t.url));
  }
  t.in_multi = true;
}

void HttpEngine::end_transfer(Transfer& t, std::optional<HttpFailure> failure) {
  if (t.ended) return;
  if (t.in_multi) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
    t.in_multi = false;
  }
  t.ended = true;
  t.failure = std::move(failure);
  ended_.push_back(t.id);
  // The last held transfer gone, no timer is left to keep run() going.
  if (t.limited && --limited_count_ == 0) {
    limited_.clear();
    if (refill_timer_) cancel_timer(*std::exchange(refill_timer_, std::nullopt));
  }
}

void HttpEngine::completed(Transfer& t, int code) {
  // An abort that on_body answered with a write error before the loop
  // could take the transfer out is still an abort.
  if (t.stopped || t.abort_requested) {
    return end_transfer(t, t.thrown ? *t.thrown : http_failure(HttpPhase::aborted));
  }
  if (code == CURLE_OK) {
    if (t.redirecting) return follow_redirect(t);
    // A response without a usable head cannot pass as success.
    if (!t.head_done) return end_transfer(t, http_failure(HttpPhase::send, t.url));
    return end_transfer(t, std::nullopt);
  }
  if (!t.head_done) return end_transfer(t, http_failure(HttpPhase::send, t.url));
  // After the head only the decoder's own verdict is told apart from the
  // connection's.
  end_transfer(
      t, http_failure(code == CURLE_BAD_CONTENT_ENCODING ? HttpPhase::decode : HttpPhase::body));
}

void HttpEngine::follow_redirect(Transfer& t) {
  // libcurl resolves the Location against the hop's address even though it
  // does not follow it.
  char* target = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target);
  std::string next = target != nullptr ? target : "";
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), t.easy);
  t.in_multi = false;
  if (t.redirects >= kMaxRedirects || next.empty() || !http_requestable(next)) {
    return end_transfer(t, http_failure(HttpPhase::redirect, t.url));
  }
  ++t.redirects;
  t.url = std::move(next);
  start_hop(t);
}

void HttpEngine::expire(TimePoint now) {
  const HttpLimits& limits = transport_->profile().limits;
  for (auto& [id, t] : transfers_) {
    if (!t->in_multi) continue;
    const bool late =
        (limits.total && now >= t->started + *limits.total) ||
        (limits.read && !t->paused && !t->limited && now >= t->last_data + *limits.read);
    if (late) {
      end_transfer(
          *t, t->head_done ? http_failure(HttpPhase::body) : http_failure(HttpPhase::send, t->url));
    }
  }
}

HttpEngine::TimePoint HttpEngine::next_wake(TimePoint now) const {
  TimePoint wake = now + std::chrono::seconds(1);
  for (const auto& [id, timer] : timers_) wake = std::min(wake, timer.due);
  const HttpLimits& limits = transport_->profile().limits;
  for (const auto& [id, t] : transfers_) {
    if (!t->in_multi) continue;
    if (limits.total) wake = std::min(wake, t->started + *limits.total);
    if (limits.read && !t->paused && !t->limited) {
      wake = std::min(wake, t->last_data + *limits.read);
    }
  }
  return wake;
}

void HttpEngine::deliver_ended() {
  while (!ended_.empty()) {
    std::vector<HttpTransferId> ids;
    ids.swap(ended_);
    for (HttpTransferId id : ids) {
      auto node = transfers_.extract(id);
      if (node.empty()) continue;
      std::unique_ptr<Transfer> t = std::move(node.mapped());
      if (const HttpObserver& observe = transport_->profile().observer) {
        observe({.url = t->request.url,
                 .final_url = t->url,
                 .status = t->head_done ? std::optional<int>(t->head.status) : std::nullopt,
                 .failure = t->failure ? &*t->failure : nullptr});
      }
      auto on_done = std::move(t->callbacks.on_done);
      std::optional<HttpFailure> failure = std::move(t->failure);
      // Out of the multi handle by now (end_transfer() took it out), so it can serve
      // the next transfer; one that ended paused (by its caller or the
      // limit) keeps libcurl's pause and the data it held back, and is not
      // reused.
      if (t->easy != nullptr && !t->paused && !t->limited &&
          idle_handles_.size() < kMaxIdleHandles) {
        idle_handles_.push_back(std::exchange(t->easy, nullptr));
      }
      t.reset();
      if (on_done) on_done(failure);
    }
  }
}

void HttpEngine::fire_timers() {
  const TimePoint now = clock_.now();
  std::vector<HttpTimerId> due;
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) due.push_back(id);
  }
  std::sort(due.begin(), due.end(),
            [&](HttpTimerId a, HttpTimerId b) { return timers_.at(a).due < timers_.at(b).due; });
  for (HttpTimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cancelled by an earlier one
    std::function<void()> fire = std::move(it->second.fire);
    timers_.erase(it);
    if (fire) fire();
  }
}

void HttpEngine::post(std::function<void()> task) {
  hand_to_loop([&] { posted_.push_back(std::move(task)); });
}

void HttpEngine::let_go(HttpTransferId id) {
  hand_to_loop([&] { to_let_go_.push_back(id); });
}

template <class Push>
void HttpEngine::hand_to_loop(Push push) {
  bool wake_loop = false;
  {
    std::lock_guard lock(posted_mutex_);
    // Work already waiting has woken the loop, which takes it all at the
    // top of its next round: one wake-up serves the whole batch.
    wake_loop = posted_.empty() && to_let_go_.empty();
    push();
  }
  if (wake_loop) wake();
}

void HttpEngine::wake() {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken anyway.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HttpEngine::let_go_now(HttpTransferId id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = *it->second;
  if (!t.paused || t.ended) return;
  t.paused = false;
  t.last_data = clock_.now();
  resume(t);
}

void HttpEngine::resume(Transfer& t) {
  // libcurl hands the piece it kept to on_body from inside this call, and
  // asks for its timer to drive the rest; a failure there ends the transfer
  // as one reported by the multi handle would.
  if (const CURLcode code = curl_easy_pause(t.easy, CURLPAUSE_CONT); code != CURLE_OK) {
    completed(t, code);
  }
}

bool HttpEngine::pass_limit(Transfer& t, std::size_t bytes) {
  const TimePoint now = clock_.now();
  if (limiter_->may_pass(now)) {
    limiter_->take(bytes, now);
    return true;
  }
  t.limited = true;
  ++limited_count_;
  limited_.push_back(t.id);
  arm_refill(now);
  return false;
}

void HttpEngine::arm_refill(TimePoint now) {
  if (refill_timer_) return;
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(limiter_->refilled_at() - now);
  refill_timer_ = add_timer(std::max(delay, std::chrono::milliseconds(0)), [this] {
    refill_timer_.reset();
    let_limited_go();
  });
}

void HttpEngine::let_limited_go() {
  // One at a time, so that a transfer let go which takes the tokens leaves
  // the others held instead of waking them only to hold them again; the one
  // let go joins the back of the line when it is held next.
  while (!limited_.empty()) {
    const TimePoint now = clock_.now();
    if (!limiter_->may_pass(now)) return arm_refill(now);
    const HttpTransferId id = limited_.front();
    limited_.pop_front();
    auto it = transfers_.find(id);
    if (it == transfers_.end() || !it->second->limited || it->second->ended) continue;
    Transfer& t = *it->second;
    t.limited = false;
    --limited_count_;
    t.last_data = now;
    resume(t);
  }
}

void HttpEngine::run_posted() {
  std::vector<std::function<void()>> tasks;
  std::vector<HttpTransferId> to_let_go;
  {
    std::lock_guard lock(posted_mutex_);
    tasks.swap(posted_);
    to_let_go.swap(to_let_go_);
  }
  for (HttpTransferId id : to_let_go) let_go_now(id);
  for (auto& task : tasks) {
    if (awaited_posts_ > 0) --awaited_posts_;
    task();
  }
}

void HttpEngine::run() {
  for (;;) {
    run_posted();
    std::vector<HttpTransferId> starting;
    starting.swap(to_start_);
    for (HttpTransferId id : starting) {
      auto it = transfers_.find(id);
      if (it == transfers_.end() || it->second->ended) continue;
      if (it->second->abort_requested) {
        end_transfer(*it->second, http_failure(HttpPhase::aborted));
      } else {
        start(*it->second);
      }
    }
    for (auto& [id, t] : transfers_) {
      if (t->abort_requested && !t->ended) end_transfer(*t, http_failure(HttpPhase::aborted));
    }
    deliver_ended();
    fire_timers();
    if (!to_start_.empty() || !ended_.empty()) continue;
    if (transfers_.empty() && timers_.empty() && awaited_posts_ == 0) {
      std::lock_guard lock(posted_mutex_);
      if (posted_.empty()) return;
      continue;
    }

    if (curl_due_ && *curl_due_ <= CurlClock::now()) {
      curl_due_.reset();
      if (!drive(CURL_SOCKET_TIMEOUT, 0)) continue;
    }
    expire(clock_.now());
    if (!to_start_.empty() || !ended_.empty()) continue;
    bool abort_pending = std::any_of(transfers_.begin(), transfers_.end(),
                                     [](const auto& e) { return e.second->abort_requested; });
    if (abort_pending) continue;
    wait();
  }
}

bool HttpEngine::drive(int socket, int events) {
  int running = 0;
  if (curl_multi_socket_action(static_cast<CURLM*>(multi_), socket, events, &running) != CURLM_OK) {
    // The multi handle is unusable; end everything it carries.
    for (auto& [id, t] : transfers_) {
      if (t->in_multi) {
        end_transfer(*t, t->head_done ? http_failure(HttpPhase::body)
                                      : http_failure(HttpPhase::send, t->url));
      }
    }
    return false;
  }
  take_completed();
  return true;
}

void HttpEngine::take_completed() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(static_cast<CURLM*>(multi_), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    if (t != nullptr && !t->ended) completed(*t, msg->data.result);
  }
}

void HttpEngine::wait() {
  // The engine's deadlines count on its clock, libcurl's in real time; each
  // gives a time to wait, and the shorter one wins. A clock moved by hand is
  // read again when the loop wakes.
  const TimePoint now = clock_.now();
  auto until_wake = std::chrono::ceil<std::chrono::milliseconds>(next_wake(now) - now);
  if (curl_due_) {
    until_wake = std::min(
        until_wake, std::chrono::ceil<std::chrono::milliseconds>(*curl_due_ - CurlClock::now()));
  }
  const int wait_ms = static_cast<int>(std::clamp<std::int64_t>(until_wake.count(), 0, 1000));
  if (before_wait_) before_wait_();
  if (sleeper_) sleeper_->sleeping();
  // Also waits the given time when no transfer is running (timers only).
  std::array<epoll_event, 16> ready{};
  const int n = ::epoll_wait(poller_.get(), ready.data(), static_cast<int>(ready.size()), wait_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready[static_cast<std::size_t>(i)];
    if (e.data.fd == wake_.get()) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    int events = 0;
    if ((e.events & EPOLLIN) != 0) events |= CURL_CSELECT_IN;
    if ((e.events & EPOLLOUT) != 0) events |= CURL_CSELECT_OUT;
    if ((e.events & (EPOLLERR | EPOLLHUP)) != 0) events |= CURL_CSELECT_ERR;
    if (!drive(e.data.fd, events)) return;
  }
}

int HttpEngine::on_socket(void*, int socket, int what, void* self, void*) {
  const int poller = static_cast<HttpEngine*>(self)->poller_.get();
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, socket, nullptr);
    return 0;
  }
  epoll_event watch{};
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) watch.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) watch.events |= EPOLLOUT;
  watch.data.fd = socket;
  // A socket new to the poller (or closed and opened again under the same
  // number, which drops it from the poller) is added.
  if (::epoll_ctl(poller, EPOLL_CTL_MOD, socket, &watch) == 0) return 0;
  if (errno == ENOENT && ::epoll_ctl(poller, EPOLL_CTL_ADD, socket, &watch) == 0) return 0;
  return -1;
}

int HttpEngine::on_curl_timer(void*, long timeout_ms, void* self) {
  auto& engine = *static_cast<HttpEngine*>(self);
  if (timeout_ms < 0) {
    engine.curl_due_.reset();
  } else {
    engine.curl_due_ = CurlClock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

template <class Call>
bool HttpEngine::call_caller(Transfer& t, Call call) noexcept {
  try {
    return call();
  } catch (const std::exception& e) {
    t.thrown = HttpFailure{HttpPhase::handler, std::string("response handler failed: ") + e.what()};
  } catch (...) {
    t.thrown = http_failure(HttpPhase::handler);
  }
  return false;
}

std::size_t HttpEngine::on_header(char* data, std::size_t size, std::size_t count, void* self) {
  Transfer& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  // Trailers and anything else after the head change nothing.
  if (t.head_done || t.redirecting) return n;
  if (line.starts_with("HTTP/")) {
    // Each head (an interim one, a redirect's) starts afresh.
    std::size_t space = line.find(' ');
    t.head = HttpResponseHead{};
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (!is_ascii_digit(line[i])) return 0;
        t.head.status = t.head.status * 10 + (line[i] - '0');
      }
    }
    t.location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t.head.status < 200) return n;  // an interim answer; the real head follows
    t.last_data = t.engine->clock_.now();
    if (is_redirect(t.head.status) && t.location) {
      t.redirecting = true;
      return n;
    }
    t.head_done = true;
    if (t.callbacks.on_head && !call_caller(t, [&] { return t.callbacks.on_head(t.head); })) {
      t.stopped = true;
      return 0;
    }
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (equals_ignoring_ascii_case(name, "content-length")) {
    std::uint64_t length = 0;
    if (!value.empty() && std::from_chars(value.data(), value.data() + value.size(), length).ptr ==
                              value.data() + value.size()) {
      t.head.content_length = length;
    }
  } else if (equals_ignoring_ascii_case(name, "location")) {
    t.location = !value.empty();
  }
  t.keep_if_wanted(name, value);
  return n;
}

std::size_t HttpEngine::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  Transfer& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (t.redirecting) return n;  // the body of a redirect is not the caller's
  t.last_data = t.engine->clock_.now();
  if (t.stopped || t.abort_requested) return CURL_WRITEFUNC_ERROR;
  bool hold = false;
  if (t.callbacks.hold && !call_caller(t, [&] {
        hold = t.callbacks.hold();
        return true;
      })) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (hold) {
    // libcurl keeps this piece and hands it over again on let_go().
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t.engine->limiter_ && !t.engine->pass_limit(t, n)) return CURL_WRITEFUNC_PAUSE;
  if (t.callbacks.on_data &&
      !call_caller(t, [&] { return t.callbacks.on_data(std::string_view(data, n)); })) {
    t.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int HttpEngine::on_progress(void* self, std::int64_t, std::int64_t now_down, std::int64_t,
                            std::int64_t) {
  // Raw bytes count as data even while the decoder holds them back.
  Transfer& t = *static_cast<Transfer*>(self);
  if (now_down > t.received) {
    t.received = now_down;
    t.last_data = t.engine->clock_.now();
  }
  return 0;
}

}  // namespace norwen::platform
