// Many GET requests interleaved on one thread over one libcurl multi handle,
// with timers in the same loop. The update run drives it for its downloads
// (several at once, retry waits as timers); a single metadata request is one
// transfer on an engine of its own.
//
// Everything happens on the thread that calls run(): every callback is called
// there, and the engine's functions may be called only from that thread,
// also from inside any callback. Redirects (at most 10, http and https only)
// are followed by the engine; callers see only the final response.
//
// A client whose profile has a rate limit shares it among all the engine's
// transfers: before each piece of body data the engine asks one token bucket
// on its clock (platform/rate_limiter.h) and, while the bucket is empty,
// holds the transfer and lets the held ones go in turn, from a timer, as the
// bucket fills again. Without a limit none of this runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/http_transport.h"
#include "platform/rate_limiter.h"
#include "platform/unique_fd.h"

namespace norwen::platform {

using HttpTransferId = std::uint64_t;
using HttpTimerId = std::uint64_t;

// One GET.
struct HttpRequest {
  std::string url;
  // Sent on every hop besides the client's own headers (Range,
  // If-None-Match, If-Modified-Since, If-Range). A name that is no token, or
  // a value holding a line break or NUL, is refused: the transfer ends in
  // the `request` phase.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // The response headers the caller wants in its HttpResponseHead, named in
  // any case (ETag, Last-Modified, Content-Range, Content-Encoding).
  std::vector<std::string> response_headers = {};
};

// The final response head (after redirects).
struct HttpResponseHead {
  int status = 0;
  // What Content-Length announced. A hint for sizing buffers only: a
  // compressed body decodes to more, and a server can send other than it
  // announced.
  std::optional<std::uint64_t> content_length;
  // The wanted headers that arrived, by the name the request gave; a header
  // sent several times is joined with ", ".
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the wanted header `name` (any case); empty when it did not
  // arrive or was not asked for.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What happens to one transfer.
struct HttpTransferCallbacks {
  // Once, when the final response head (after redirects) has arrived, before
  // any body data. Return false to stop; on_done then reports `aborted`.
  std::function<bool(const HttpResponseHead& head)> on_head;
  // Each piece of the decoded body, in order, as it arrives. Return false to
  // stop (for example past the expected size); on_done then reports `aborted`.
  std::function<bool(std::string_view data)> on_data;
  // Exactly once, last: nothing on success, else the failure, whose phase
  // tells where it happened (send, redirect, body, decode, request, aborted).
  // When on_head or on_data throws, the transfer stops there (the exception
  // never passes through libcurl) and this reports `handler`, whose
  // description names what was thrown. on_done itself, and timers, are
  // called outside libcurl: what they throw leaves run().
  std::function<void(const std::optional<HttpFailure>& failure)> on_done;
  // Asked before each piece of the body. When it answers true the transfer
  // pauses ahead of that piece, which is kept, and receives nothing until
  // let_go() is called for it; the read limit does not run meanwhile. A
  // caller whose consumer falls behind holds one transfer this way while
  // the others go on. Optional.
  std::function<bool()> hold = {};
};

class HttpEngine {
 public:
  // An engine on the client `transport` whose timers and time limits (read,
  // total) run on `clock`, which must outlive it; libcurl keeps the connect
  // limit on the system's clock. Fails with "builder error" when libcurl
  // cannot set up a multi handle.
  //
  // The loop reads `clock` each time it wakes, and sleeps on it as one of
  // its sleepers (Clock::add_sleeper): a clock moved by hand wakes the loop
  // after each jump. The loop also looks at least once a second on its own.
  static HttpResult<std::unique_ptr<HttpEngine>> create(
      std::shared_ptr<const HttpTransport> transport, const Clock& clock);
  // Drops whatever is still running without calling its callbacks.
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Queues `request`; it starts inside run(). Never fails here: an address
  // that cannot be requested, or a header that cannot be sent, ends through
  // on_done with the `request` phase ("builder error for url (…)").
  HttpTransferId add_transfer(HttpRequest request, HttpTransferCallbacks callbacks);
  // Stops a transfer that has not ended; its on_done then reports `aborted`.
  // False when no such transfer is running.
  bool abort(HttpTransferId id);
  // Calls `fire` once, `delay` from now on the engine's clock, inside run().
  HttpTimerId add_timer(std::chrono::milliseconds delay, std::function<void()> fire);
  // Drops a timer that has not fired. False when there is none.
  bool cancel_timer(HttpTimerId id);
  // For work that another thread does on the loop's behalf: run() does not
  // return while fewer post() calls have arrived than were awaited.
  void await_post() { ++awaited_posts_; }
  // Thread-safe, callable from any thread: runs `task` on the loop's thread
  // inside run(), waking the loop if it waits. What `task` throws leaves
  // run(), as for timers.
  void post(std::function<void()> task);
  // Thread-safe, callable from any thread: lets a transfer that hold paused
  // receive again, inside run(). Not counted as a post; does nothing for a
  // transfer that is not paused or has ended.
  void let_go(HttpTransferId id);
  // Thread-safe, callable from any thread: makes a waiting loop go round
  // again at once, reading its clock anew. Not counted as a post.
  void wake();
  // Called inside run() each time the loop is about to wait for the
  // network, timers or posts: a caller that batches work for another thread
  // hands over what it holds here, before the loop sleeps.
  void set_before_wait(std::function<void()> hook) { before_wait_ = std::move(hook); }
  // Runs transfers, timers and posted tasks until none is left or awaited.
  // Cannot fail: a broken multi handle ends each running transfer through
  // its on_done.
  void run();

  // Transfers added and not yet ended.
  std::size_t transfer_count() const { return transfers_.size(); }
  // Transfers that the rate limit holds back at this moment.
  std::size_t limited_count() const { return limited_count_; }

 private:
  struct Transfer;
  using TimePoint = Clock::TimePoint;
  // libcurl's own timer counts in real time whatever the engine's clock.
  using CurlClock = std::chrono::steady_clock;

  HttpEngine(std::shared_ptr<const HttpTransport> transport, const Clock& clock, void* multi,
             UniqueFd poller, UniqueFd wake);
  void start(Transfer& t);
  void start_hop(Transfer& t);
  // Takes `t` out of libcurl and queues its on_done with `failure`.
  void end_transfer(Transfer& t, std::optional<HttpFailure> failure);
  // libcurl has completed the hop with `curl_code`.
  void completed(Transfer& t, int curl_code);
  void follow_redirect(Transfer& t);
  void expire(TimePoint now);
  TimePoint next_wake(TimePoint now) const;
  void deliver_ended();
  // Lets libcurl act on `socket` (its timeout when none), then takes the
  // hops it completed. False when the multi handle is broken.
  bool drive(int socket, int events);
  void take_completed();
  // Waits for the network, the timers, libcurl's own timer or a post.
  void wait();
  void fire_timers();
  void run_posted();
  void let_go_now(HttpTransferId id);
  // Lets libcurl hand `t` its data again, after a hold of either kind.
  void resume(Transfer& t);
  // Whether a piece of `bytes` may pass now under the rate limit, which then
  // counts it; otherwise `t` joins the held ones.
  bool pass_limit(Transfer& t, std::size_t bytes);
  // Lets held transfers go, oldest hold first, while the bucket has tokens.
  void let_limited_go();
  void arm_refill(TimePoint now);
  // Calls `push` under the lock that guards what other threads hand over,
  // and wakes the loop when nothing was waiting yet.
  template <class Push>
  void hand_to_loop(Push push);
  // Calls a caller's callback from inside libcurl: what it throws is kept in
  // the transfer's failure and stops it.
  template <class Call>
  static bool call_caller(Transfer& t, Call call) noexcept;
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static int on_progress(void* self, std::int64_t, std::int64_t now_down, std::int64_t,
                         std::int64_t);
  static int on_socket(void* easy, int socket, int what, void* self, void* socket_data);
  static int on_curl_timer(void* multi, long timeout_ms, void* self);

  std::shared_ptr<const HttpTransport> transport_;
  const Clock& clock_;
  void* multi_;  // CURLM*, owned
  // The loop waits in epoll for the sockets libcurl asks it to watch, and
  // hands libcurl only the socket that is ready; libcurl's own polling
  // would look at every transfer's socket each time round.
  UniqueFd poller_;
  UniqueFd wake_;                                  // an eventfd that post() signals
  std::optional<CurlClock::time_point> curl_due_;  // when libcurl wants its timeout handled
  HttpTransferId next_transfer_ = 0;
  HttpTimerId next_timer_ = 0;
  std::map<HttpTransferId, std::unique_ptr<Transfer>> transfers_;
  std::vector<HttpTransferId> to_start_;  // added since the loop last looked
  std::vector<HttpTransferId> ended_;     // waiting for their on_done
  struct Timer {
    TimePoint due;
    std::function<void()> fire;
  };
  std::map<HttpTimerId, Timer> timers_;
  // Handles of ended transfers, configured and kept for the next ones: a
  // run of many small files would otherwise set up and tear down a handle,
  // with its receive buffer, for each of them.
  std::vector<void*> idle_handles_;  // CURL*, owned
  std::size_t awaited_posts_ = 0;
  // The rate limit's bucket, when the profile has a limit.
  std::optional<RateLimiter> limiter_;
  // Transfers the limit holds, in the order they are let go; an entry of a
  // transfer let go or ended since is skipped.
  std::deque<HttpTransferId> limited_;
  std::size_t limited_count_ = 0;
  std::optional<HttpTimerId> refill_timer_;
  std::function<void()> before_wait_;
  // Guards posted_ and to_let_go_, the only members other threads touch.
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<HttpTransferId> to_let_go_;
  // The engine's registration with its clock; null for real time.
  std::unique_ptr<ClockSleeper> sleeper_;
};

}  // namespace norwen::platform
