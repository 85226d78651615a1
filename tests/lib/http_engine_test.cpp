// The multi-transfer engine that downloads run on: request and response
// headers, the read limit, steady slow data, timers in the same loop, aborts,
// many transfers at once.
#include "platform/http_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "lib/http_client.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"

namespace norwen::testing {
namespace {

using platform::HttpEngine;
using platform::HttpFailure;
using platform::HttpPhase;
using std::chrono::milliseconds;

// What one transfer saw, in the order it saw it.
struct Seen {
  int status = 0;
  // Empty when the response announced no length, as with a chunked body, which is different from
  // an announced length of 0.
  std::optional<std::uint64_t> content_length;
  std::string body;
  // A run of data pieces is kept as one "data", because how the network splits a body is not fixed
  // and tests could not compare it.
  std::vector<std::string> events;  // "head", "data", "done"
  std::optional<HttpFailure> failure;
  // An empty failure means success, but it is also the starting value. This count tells a transfer
  // that ended well from one that never ended, and shows a second call.
  int done_calls = 0;
};

// The callbacks keep a reference to the Seen object, so it must outlive the run and must not move
// in memory. Tests often take this set and wrap one callback, calling the recorder's own from
// inside the new one.
platform::HttpTransferCallbacks recorder(Seen& seen) {
  return {.on_head =
              [&seen](const platform::HttpResponseHead& head) {
                seen.status = head.status;
                seen.content_length = head.content_length;
                seen.events.push_back("head");
                return true;
              },
          .on_data =
              [&seen](std::string_view data) {
                seen.body.append(data);
                // Reading the last event relies on the head having come first; on an empty list
                // back() would be undefined.
                if (seen.events.back() != "data") seen.events.push_back("data");
                return true;
              },
          .on_done =
              [&seen](const std::optional<HttpFailure>& failure) {
                seen.failure = failure;
                seen.events.push_back("done");
                ++seen.done_calls;
              }};
}

class Engine : public HttpTest {
 protected:
  // Takes the transport settings from a download client. That client ends with this function while
  // the engine lives on, so what transport() hands over must not depend on the client staying
  // alive.
  std::unique_ptr<HttpEngine> make_engine(const EngineOptions& options = short_limits(),
                                          const Clock& engine_clock = steady_clock()) {
    auto client = download_client(options);
    EXPECT_TRUE(client) << client.error().text();
    auto engine = HttpEngine::create(client->transport(), engine_clock);
    EXPECT_TRUE(engine) << engine.error().description;
    return std::move(engine).value();
  }
  // An engine on `clock`, woken each time the clock moves.
  std::unique_ptr<HttpEngine> make_manual_engine(const EngineOptions& options = short_limits()) {
    auto engine = make_engine(options, clock);
    // A loop asleep in a real wait does not notice that a manual clock has moved, so each move has
    // to wake it. The hook holds a bare pointer: once the engine is gone, the clock must not move
    // until another engine's hook replaces it.
    clock.on_advance([e = engine.get()] { e->wake(); });
    return engine;
  }
  // Moves `clock` on in steps of `step`, a few milliseconds of real time
  // apart, from when `start` holds until `stop` does; the loop then sees
  // time pass however many rounds it needs to notice.
  std::thread drive_clock(std::function<bool()> start, std::function<bool()> stop,
                          Clock::Duration step) {
    // The caller must join the thread. Both conditions run on it, so whatever they read has to be
    // fit for use from two threads, and must outlive it.
    return std::thread([this, start = std::move(start), stop = std::move(stop), step] {
      // Waits about ten seconds at most. After that the clock moves anyway, so a start that never
      // comes leads to failed checks and not to an endless wait here.
      for (int i = 0; i < 10'000 && !start(); ++i) std::this_thread::sleep_for(milliseconds(1));
      while (!stop()) {
        clock.advance(step);
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  // Engines are locals of the test bodies and are gone by now, so the hook with its pointer is
  // dropped before the clock itself goes.
  ~Engine() override { clock.on_advance(nullptr); }

  ManualClock clock;
  LoopbackServer server;
};

TEST_F(Engine, DeliversHeadDataAndDoneInOrder) {
  Response r = Response::text(200, std::string(200'000, 'd'));
  // 200,000 bytes at 16,384 a piece make 13 pieces, which the recorder still folds into a single
  // "data" event.
  r.trickle_bytes = 16384;
  server.on("/file", r);
  auto engine = make_engine();
  Seen seen;
  engine->add_transfer({.url = server.url("/file")}, recorder(seen));
  engine->run();
  EXPECT_EQ(seen.failure, std::nullopt);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, std::string(200'000, 'd'));
  EXPECT_EQ(seen.events, (std::vector<std::string>{"head", "data", "done"}));
  EXPECT_EQ(seen.done_calls, 1);
  // A finished transfer must leave the engine's count by the time run() returns.
  EXPECT_EQ(engine->transfer_count(), 0u);
}

TEST_F(Engine, TheHeadCarriesTheFinalHopsAnnouncedLength) {
  struct Case {
    const char* name;
    Response response;
    std::optional<std::uint64_t> length;
  };
  Response plain = Response::text(200, std::string(1000, 'p'));
  Response chunked = plain;
  chunked.chunked = true;
  Response redirect = Response::redirect(302, "/lengthy-target");
  redirect.body = std::string(50, 'r');  // its length is not the final body's
  // The target is chunked and so announces no length. If the redirect's 50 leaked into the head,
  // the last case would see 50 where it expects nothing.
  server.on("/lengthy-target", chunked);
  const Case cases[] = {
      {"plain", plain, 1000},
      {"chunked", chunked, std::nullopt},
      {"after a redirect", redirect, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/lengthy", c.response);
    auto engine = make_engine();
    Seen seen;
    engine->add_transfer({.url = server.url("/lengthy")}, recorder(seen));
    engine->run();
    EXPECT_EQ(seen.failure, std::nullopt);
    EXPECT_EQ(seen.body, std::string(1000, 'p'));
    EXPECT_EQ(seen.content_length, c.length);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"head", "data", "done"}));
  }
}

TEST_F(Engine, RangesAndConditionsComeBackWithTheHeadersAskedFor) {
  const std::string body = "0123456789abcdefghij";
  const std::string etag = "\"v1\"";
  server.on("/file", static_file(body, etag));
  server.on("/plain", Response::text(200, body));  // a server that ignores ranges
  // The redirect carries its own ETag and Content-Range, so a head that mixed the hops would show
  // "hop" or 0-0/1 in place of the final file's values.
  Response hop = Response::redirect(302, "/file");
  hop.headers.emplace_back("ETag", "\"hop\"");
  hop.headers.emplace_back("Content-Range", "bytes 0-0/1");
  server.on("/moved", hop);
  struct Case {
    const char* name;
    const char* path;
    Headers headers;
    int status;
    std::string body;
    std::optional<std::string> etag;
    std::optional<std::string> content_range;
  };
  // The file has 20 bytes, numbered 0 to 19, and both ends of a range count: 5-9 is the five bytes
  // 56789, and -3 means the last three, 17 to 19. A range from 20 starts just past the end and
  // gets 416. An If-Range tag that no longer matches turns the request back into one for the whole
  // file. To the engine, 304 and 416 are plain results, not failures.
  const Case cases[] = {
      {"a range", "/file", {{"Range", "bytes=5-9"}}, 206, "56789", etag, "bytes 5-9/20"},
      {"a suffix", "/file", {{"Range", "bytes=-3"}}, 206, "hij", etag, "bytes 17-19/20"},
      {"a range the server ignores", "/plain", {{"Range", "bytes=5-9"}}, 200, body, {}, {}},
      {"a range on a changed file",
       "/file",
       {{"Range", "bytes=5-9"}, {"If-Range", "\"v0\""}},
       200,
       body,
       etag,
       {}},
      {"an unchanged file", "/file", {{"If-None-Match", etag}}, 304, "", etag, {}},
      {"a range past the end", "/file", {{"Range", "bytes=20-"}}, 416, "", {}, "bytes */20"},
      {"after a redirect", "/moved", {{"Range", "bytes=0-1"}}, 206, "01", etag, "bytes 0-1/20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine();
    Seen seen;
    std::optional<std::string> got_etag, got_range, got_length;
    auto callbacks = recorder(seen);
    // The capture copies the recorder's callback before the assignment replaces it. Calling
    // callbacks.on_head by name from inside would not reach the recorder's version.
    callbacks.on_head = [&, head_seen = callbacks.on_head](const platform::HttpResponseHead& head) {
      // Asked for in one case, looked up in another.
      got_etag = head.header("ETag");
      // The header is asked for in capitals and looked up in small letters, so both steps must
      // ignore case.
      got_range = head.header("content-range");
      // Only headers listed in response_headers can be looked up, so this stays empty even for
      // responses that carried the header.
      got_length = head.header("Content-Length");  // arrived, but not asked for
      return head_seen(head);
    };
    engine->add_transfer({.url = server.url(c.path),
                          .headers = c.headers,
                          .response_headers = {"etag", "CONTENT-RANGE"}},
                         callbacks);
    engine->run();
    EXPECT_EQ(seen.failure, std::nullopt);
    EXPECT_EQ(seen.status, c.status);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(got_etag, c.etag);
    EXPECT_EQ(got_range, c.content_range);
    EXPECT_EQ(got_length, std::nullopt);
    // An empty body brings no on_data call at all, so a caller cannot count on one before on_done.
    if (c.body.empty()) {
      EXPECT_EQ(seen.events, (std::vector<std::string>{"head", "done"}));
    }
  }
}

TEST_F(Engine, RequestHeadersReachTheServerWithTheirTransferOnly) {
  server.on("/first", Response::text(200, "first"));
  server.on("/second", Response::text(200, "second"));
  auto engine = make_engine();
  // One after the other, so that the second reuses the first's handle.
  Seen first, second;
  auto callbacks = recorder(first);
  // Adding the second transfer from inside the first one's on_done keeps the loop going: run()
  // goes on until that one has ended too.
  callbacks.on_done = [&, done = callbacks.on_done](const std::optional<HttpFailure>& f) {
    done(f);
    engine->add_transfer({.url = server.url("/second")}, recorder(second));
  };
  engine->add_transfer(
      {.url = server.url("/first"),
       .headers = {{"Range", "bytes=0-"}, {"If-None-Match", "\"x\""}, {"X-Empty", ""}}},
      callbacks);
  engine->run();
  EXPECT_EQ(first.body, "first");
  EXPECT_EQ(second.body, "second");
  const std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-");
  EXPECT_EQ(requests[0].header("If-None-Match"), "\"x\"");
  // An absent header reads as nullopt, as the Range check on the second request shows, so an equal
  // empty string proves the header was sent. It is a case of its own because libcurl takes a name
  // with a bare colon as an order to leave the header out.
  EXPECT_EQ(requests[0].header("X-Empty"), "");
  EXPECT_EQ(requests[1].path, "/second");
  // A header list left on the reused handle would show up here as the first transfer's Range.
  EXPECT_EQ(requests[1].header("Range"), std::nullopt);
  EXPECT_EQ(requests[1].header("If-None-Match"), std::nullopt);
  for (const Request& r : requests) {
    SCOPED_TRACE(r.path);
    // The client's own headers stay.
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Accept-Encoding"), "gzip, deflate");
    EXPECT_TRUE(r.header("User-Agent").value_or("").starts_with("NorwenLauncher/"));
  }
}

TEST_F(Engine, AHeaderThatCannotBeSentEndsItsTransferUnsent) {
  // A line break in a value would start a second header on the wire. The NUL value is given a
  // length of 3, since a plain literal would end after the "a". The last three have names that
  // HTTP does not allow: a space, a colon, nothing at all.
  const std::pair<std::string, std::string> refused[] = {
      {"X-Split", "1\r\nX-Injected: 2"},
      {"X-Nul", std::string("a\0b", 3)},
      {"Bad Name", "1"},
      {"X-Colon:", "1"},
      {"", "1"},
  };
  for (const auto& header : refused) {
    SCOPED_TRACE(header.first);
    auto engine = make_engine();
    Seen seen;
    engine->add_transfer({.url = server.url("/never"), .headers = {header}}, recorder(seen));
    engine->run();
    ASSERT_TRUE(seen.failure.has_value());
    // A header that cannot be sent is reported like an unusable address: through on_done during
    // run(), in the request phase, with the address in the text.
    EXPECT_EQ(seen.failure->phase, HttpPhase::request);
    EXPECT_EQ(seen.failure->description, "builder error for url (" + server.url("/never") + ")");
  }
  // Checked after all the rounds: not one of the requests went out, not even without its bad
  // header.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Engine, AnObserverHearsOfEachRequestAsItEnds) {
  server.on("/ok", Response::text(200, "ok"));
  server.on("/moved", Response::redirect(302, "/missing"));  // which answers 404
  Response cut = Response::text(200, std::string(1000, 'c'));
  cut.drop_after_bytes = 10;
  server.on("/cut", cut);
  EngineOptions options = short_limits();
  std::vector<std::string> heard;
  // The list is declared before the engine and so outlives it, which the captured reference needs.
  options.http_observer = [&](const platform::HttpExchange& exchange) {
    heard.push_back(request_line(exchange));
  };
  auto engine = make_engine(options);
  // One after the other; a 404 that its caller does not read is heard as
  // the 404 it was.
  const std::vector<std::string> urls = {server.url("/ok"), server.url("/moved"),
                                         server.url("/cut"), "ftp://127.0.0.1/x",
                                         server.url("/gone")};
  // A std::function, because the callback has to call it again by name. The index is captured by
  // value, as the parameter is long gone when on_done runs.
  std::function<void(std::size_t)> start = [&](std::size_t i) {
    engine->add_transfer(
        {.url = urls[i]},
        {.on_head = [](const platform::HttpResponseHead& head) { return head.status == 200; },
         .on_data = [](std::string_view) { return true; },
         .on_done =
             [&, i](const std::optional<HttpFailure>&) {
               heard.push_back("done");
               if (i + 1 < urls.size()) start(i + 1);
             }});
  };
  start(0);
  engine->run();
  // For each transfer the observer's line comes before "done", so it hears of a request before the
  // caller does. A redirect is told in one line with both addresses, and a request that never went
  // out still gets its line.
  EXPECT_EQ(
      heard,
      (std::vector<std::string>{
          "GET " + server.url("/ok") + " -> 200 OK",
          "done",
          "GET " + server.url("/moved") + " -> " + server.url("/missing") + " -> 404 Not Found",
          "done",
          "GET " + server.url("/cut") + " -> 200 OK, then request or response body error",
          "done",
          "GET ftp://127.0.0.1/x -> builder error for url (ftp://127.0.0.1/x)",
          "done",
          "GET " + server.url("/gone") + " -> 404 Not Found",
          "done",
      }));
}

TEST_F(Engine, NoDataForTheReadLimitFails) {
  struct Case {
    const char* name;
    Response response;
    HttpPhase phase;
    std::size_t bytes_before;
  };
  Response no_head = Response::text(200, "abc");
  // An hour of real time, so within the test the head never comes and only the read limit can end
  // the transfer.
  no_head.delay_before_head = std::chrono::hours(1);
  Response stalled_body = Response::text(200, std::string(1000, 'x'));
  stalled_body.stall_after_bytes = 300;
  const Case cases[] = {{"no head", no_head, HttpPhase::send, 0},
                        {"body stalls", stalled_body, HttpPhase::body, 300}};
  const auto limit = short_limits().download_read_timeout;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/stall", c.response);
    auto engine = make_manual_engine();
    Seen seen;
    // Atomic because the clock thread reads these two while the loop writes them. The two time
    // points are touched on the loop's own thread alone and need no such care.
    std::atomic<std::size_t> received{0};
    std::atomic<bool> done{false};
    Clock::TimePoint last_data = clock.now();
    Clock::TimePoint ended;
    auto callbacks = recorder(seen);
    callbacks.on_data = [&, data = callbacks.on_data](std::string_view piece) {
      // The time is noted before the byte count is published. Once the count reaches bytes_before
      // the other thread may move the clock, and a time read after that would make the measured
      // wait too short.
      last_data = clock.now();
      data(piece);
      received = seen.body.size();
      return true;
    };
    callbacks.on_done = [&, finish = callbacks.on_done](const auto& failure) {
      ended = clock.now();
      finish(failure);
      // Set last, after the end time is taken, since it is what lets the clock thread stop.
      done = true;
    };
    // The server's count includes the earlier case, so this round waits for one request more than
    // there were.
    const std::size_t requests_before = server.request_count();
    engine->add_transfer({.url = server.url("/stall")}, callbacks);
    // Time moves once all that will come has come: the request, and the
    // body up to the stall.
    std::thread driver = drive_clock(
        [&] { return server.request_count() > requests_before && received == c.bytes_before; },
        [&] { return done.load(); }, limit / 8);
    engine->run();
    driver.join();
    // Only a lower bound is checked: the clock moves in steps of an eighth of the limit, and the
    // loop may notice a step or more late.
    EXPECT_GE(ended - last_data, limit);
    ASSERT_TRUE(seen.failure.has_value());
    EXPECT_EQ(seen.failure->phase, c.phase);
    EXPECT_EQ(seen.failure->description,
              c.phase == HttpPhase::send
                  ? "error sending request for url (" + server.url("/stall") + ")"
                  : "request or response body error");
    EXPECT_EQ(seen.body.size(), c.bytes_before);
  }
}

TEST_F(Engine, SlowSteadyDataIsNeverCutOff) {
  // 30 pieces, each arriving just short of the read limit after the one
  // before: the whole body takes many times the limit, but no gap reaches
  // it. Nor does the metadata profile's total limit, short here, reach the
  // download profile.
  Response r = Response::text(200, std::string(300, 's'));
  r.trickle_bytes = 10;
  r.trickle_interval = milliseconds(10);
  server.on("/slow", r);
  EngineOptions options = short_limits();
  options.metadata_total_timeout = milliseconds(200);
  auto engine = make_manual_engine(options);
  // One millisecond under the limit, the longest gap in whole milliseconds that must still be
  // allowed.
  const auto gap = options.download_read_timeout - milliseconds(1);
  Seen seen;
  auto callbacks = recorder(seen);
  callbacks.on_data = [&, data = callbacks.on_data](std::string_view piece) {
    // The clock is moved from inside a callback, so the wake() hooked to it runs on the loop's own
    // thread here, while other tests call it from a second thread.
    clock.advance(gap);
    return data(piece);
  };
  const auto start = clock.now();
  engine->add_transfer({.url = server.url("/slow")}, callbacks);
  engine->run();
  EXPECT_EQ(seen.failure, std::nullopt);
  EXPECT_EQ(seen.body, std::string(300, 's'));
  // Pieces may merge on the way, so fewer than 30 steps are accepted. Four steps would fall 4 ms
  // short of four limits, which means at least five separate pieces must have come.
  EXPECT_GE(clock.now() - start, short_limits().download_read_timeout * 4);
}

TEST_F(Engine, TimersFireInsideTheLoopBetweenTransferData) {
  Response r = Response::text(200, std::string(100, 't'));
  // Ten pieces 60 ms apart keep the transfer busy for over half a second of real time, well past
  // the last timer at 250 ms.
  r.trickle_bytes = 10;
  r.trickle_interval = milliseconds(60);
  server.on("/trickle", r);
  auto engine = make_engine();
  Seen seen;
  std::vector<std::pair<int, std::size_t>> fired;  // timer, bytes received by then
  engine->add_transfer({.url = server.url("/trickle")}, recorder(seen));
  // Added out of order; they fire by due time.
  engine->add_timer(milliseconds(250), [&] { fired.emplace_back(3, seen.body.size()); });
  engine->add_timer(milliseconds(50), [&] { fired.emplace_back(1, seen.body.size()); });
  engine->add_timer(milliseconds(150), [&] { fired.emplace_back(2, seen.body.size()); });
  auto cancelled = engine->add_timer(milliseconds(100), [&] { fired.emplace_back(99, 0); });
  // Cancelling answers true while the timer is still waiting and false once it is gone, so a
  // second cancel does no harm and can be told apart.
  EXPECT_TRUE(engine->cancel_timer(cancelled));
  EXPECT_FALSE(engine->cancel_timer(cancelled));
  engine->run();
  EXPECT_EQ(seen.failure, std::nullopt);
  // An assertion, since the lines below index into the list. A cancelled timer that fired anyway
  // would make it four.
  ASSERT_EQ(fired.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fired[i].first, i + 1);
  // Each fired while the transfer was still receiving.
  for (const auto& [timer, bytes] : fired) {
    SCOPED_TRACE(timer);
    EXPECT_LT(bytes, 100u);
  }
  // Some 200 ms lie between the first and third timers, enough for about three pieces, which shows
  // that waiting for timers does not hold up the data.
  EXPECT_LT(fired[0].second, fired[2].second);
}

TEST_F(Engine, RetryWaitAsATimerStartsTheNextAttempt) {
  server.on_sequence("/flaky", {Response::text(503, "busy"), Response::text(200, "finally")});
  auto engine = make_engine();
  std::vector<int> statuses;
  std::string body;
  // The function refers to itself by reference, so it and the other locals must live until run()
  // has returned.
  std::function<void()> attempt = [&] {
    engine->add_transfer({.url = server.url("/flaky")},
                         {.on_head =
                              [&](const platform::HttpResponseHead& head) {
                                statuses.push_back(head.status);
                                // Refusing the head ends the transfer with a failure, and that is
                                // what makes on_done set the retry timer. The 200 passes, on_done
                                // gets no failure, and the chain stops. It also keeps "busy" out
                                // of the body.
                                return head.status == 200;  // a failing status is not read
                              },
                          .on_data =
                              [&](std::string_view data) {
                                body.append(data);
                                return true;
                              },
                          .on_done =
                              [&](const std::optional<HttpFailure>& failure) {
                                if (failure) engine->add_timer(milliseconds(30), attempt);
                              }});
  };
  attempt();
  engine->run();  // returns only once the retry has finished too
  EXPECT_EQ(statuses, (std::vector<int>{503, 200}));
  EXPECT_EQ(body, "finally");
  EXPECT_EQ(server.request_count("/flaky"), 2u);
}

TEST_F(Engine, DataCallbackCanAbortPastTheExpectedSize) {
  // At 65,536 bytes a piece the second one brings the total to 131,072 and crosses the 100,000
  // mark, with most of the body still to come.
  Response r = Response::text(200, std::string(2'000'000, 'a'));
  r.trickle_bytes = 65536;
  r.trickle_interval = milliseconds(5);
  server.on("/huge", r);
  auto engine = make_engine();
  std::size_t received = 0;
  std::optional<HttpFailure> failure;
  engine->add_transfer({.url = server.url("/huge")},
                       {.on_head = [](const platform::HttpResponseHead&) { return true; },
                        .on_data =
                            [&](std::string_view data) {
                              // Counted before the test, so the piece that goes over is included.
                              // That is why the total ends above 100,000, while staying under the
                              // full size shows the rest was not delivered.
                              received += data.size();
                              return received <= 100'000;
                            },
                        .on_done = [&](const std::optional<HttpFailure>& f) { failure = f; }});
  engine->run();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->phase, HttpPhase::aborted);
  EXPECT_GT(received, 100'000u);
  EXPECT_LT(received, 2'000'000u);
}

TEST_F(Engine, WhatACallbackThrowsEndsItsTransferNotTheProcess) {
  // The callbacks run inside libcurl's; an exception must stop there.
  struct Case {
    const char* name;
    bool throw_in_head;
    std::function<void()> raise;
    const char* description;
  };
  // Text from a standard exception follows a colon after the fixed words; a thrown int has no
  // text, so the fixed words stand alone. The wording for bad_alloc is what the standard library's
  // what() returns.
  const Case cases[] = {
      {"allocation in on_data", false, [] { throw std::bad_alloc(); },
       "response handler failed: std::bad_alloc"},
      {"digest in on_head", true, [] { throw std::runtime_error("SHA-256 update failed"); },
       "response handler failed: SHA-256 update failed"},
      {"not an exception class", false, [] { throw 7; }, "response handler failed"},
  };
  server.on("/thrown", Response::text(200, std::string(100'000, 't')));
  server.on("/fine", Response::text(200, "fine"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine();
    std::optional<HttpFailure> failure;
    int done_calls = 0;
    engine->add_transfer({.url = server.url("/thrown")},
                         {.on_head =
                              [&](const platform::HttpResponseHead&) {
                                if (c.throw_in_head) c.raise();
                                return true;
                              },
                          .on_data =
                              [&](std::string_view) {
                                c.raise();
                                return true;
                              },
                          .on_done =
                              [&](const std::optional<HttpFailure>& f) {
                                failure = f;
                                // Counted because an exception must still lead to on_done, and to
                                // one call of it, not one from the handler's failure and another
                                // from the transfer's end.
                                ++done_calls;
                              }});
    Seen other;  // on the same loop, untouched by the failure
    engine->add_transfer({.url = server.url("/fine")}, recorder(other));
    engine->run();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->phase, HttpPhase::handler);
    EXPECT_EQ(failure->description, c.description);
    EXPECT_EQ(done_calls, 1);
    EXPECT_FALSE(other.failure.has_value());
    EXPECT_EQ(other.body, "fine");
  }
}

TEST_F(Engine, AbortFromATimerEndsAStalledTransfer) {
  Response r = Response::text(200, "never");
  r.delay_before_head = std::chrono::hours(1);
  server.on("/forever", r);
  EngineOptions options = short_limits();
  // Far above the 100 ms that the clock will move, so it can only be the abort that ends the
  // transfer.
  options.download_read_timeout = milliseconds(60'000);
  auto engine = make_manual_engine(options);
  Seen seen;
  auto id = engine->add_transfer({.url = server.url("/forever")}, recorder(seen));
  // The timer runs on the manual clock and stays asleep until the thread below moves it. Its
  // callback aborts a transfer from within the loop.
  engine->add_timer(milliseconds(100), [&] { EXPECT_TRUE(engine->abort(id)); });
  std::thread driver([&] {
    // Waits until the server has the request, so that the abort meets a transfer in flight and not
    // one still to be sent.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    clock.advance(milliseconds(100));
  });
  engine->run();
  driver.join();
  ASSERT_TRUE(seen.failure.has_value());
  EXPECT_EQ(seen.failure->phase, HttpPhase::aborted);
  EXPECT_EQ(seen.done_calls, 1);
  // The id of an ended transfer is refused with false, so a late abort can be told from one that
  // took effect.
  EXPECT_FALSE(engine->abort(id));
}

TEST_F(Engine, ManyTransfersShareTheLoopAndItsConnections) {
  for (int i = 0; i < 24; ++i) {
    // Bodies differ in both length and letter, from 1,000 times "a" to 1,023 times "x", so data
    // that reached the wrong transfer would show.
    Response r = Response::text(200, std::string(1000 + i, static_cast<char>('a' + i)));
    r.trickle_bytes = 300;
    r.trickle_interval = milliseconds(10);
    server.on("/f" + std::to_string(i), r);
  }
  auto engine = make_engine();
  // Given its full size at once: the recorders hold references to the elements, and a vector that
  // grew would move them.
  std::vector<Seen> seen(24);
  // At most eight at a time, the next one added when one ends.
  int next = 0;
  std::function<void()> add_next = [&] {
    if (next >= 24) return;
    int i = next++;
    auto callbacks = recorder(seen[i]);
    auto done = callbacks.on_done;
    // The recorder's callback is captured by value, because the local set it comes from is gone
    // when the transfer ends. Ending one transfer adds the next, which keeps eight running until
    // the 24 are used up.
    callbacks.on_done = [&, done](const std::optional<HttpFailure>& f) {
      done(f);
      add_next();
    };
    engine->add_transfer({.url = server.url("/f" + std::to_string(i))}, callbacks);
  };
  for (int i = 0; i < 8; ++i) add_next();
  engine->run();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].failure, std::nullopt);
    EXPECT_EQ(seen[i].body, std::string(1000 + i, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(server.request_count(), 24u);
  // Never more than eight run at once, so 24 requests need no more than eight connections if an
  // idle one is taken up again.
  EXPECT_LE(server.connection_count(), 8u);  // connections are reused within the run
}

TEST_F(Engine, EachTransferAfterAnotherSeesOnlyItsOwnResponse) {
  // One transfer at a time, so each reuses the handle of the one before,
  // whatever way that one ended: refused, cut off, stopped by its caller.
  Response cut = Response::text(200, std::string(50'000, 'c'));
  cut.drop_after_bytes = 1000;
  server.on("/missing", Response::text(404, "gone"));
  server.on("/cut", cut);
  server.on("/stopped", Response::text(200, std::string(50'000, 's')));
  server.on("/good", Response::text(200, "good"));
  auto engine = make_engine();
  // The three that end oddly sit at indexes 0, 2 and 4, and a good one follows each, so anything
  // left on the handle would show in the good one.
  const std::vector<std::string> paths = {"/missing", "/good",    "/cut",
                                          "/good",    "/stopped", "/good"};
  std::vector<Seen> seen(paths.size());
  std::function<void(std::size_t)> start = [&](std::size_t i) {
    auto callbacks = recorder(seen[i]);
    // Refusing the first piece stops the transfer from the caller's side, which must be reported
    // as aborted and not as a broken body.
    if (paths[i] == "/stopped") callbacks.on_data = [](std::string_view) { return false; };
    auto done = callbacks.on_done;
    callbacks.on_done = [&, done, i](const std::optional<HttpFailure>& f) {
      done(f);
      if (i + 1 < paths.size()) start(i + 1);
    };
    engine->add_transfer({.url = server.url(paths[i])}, callbacks);
  };
  start(0);
  engine->run();
  // The recorder accepts any head, so this 404 is read to its end like any other response.
  EXPECT_EQ(seen[0].status, 404);
  EXPECT_EQ(seen[0].body, "gone");
  ASSERT_TRUE(seen[2].failure.has_value());
  EXPECT_EQ(seen[2].failure->phase, HttpPhase::body);
  ASSERT_TRUE(seen[4].failure.has_value());
  EXPECT_EQ(seen[4].failure->phase, HttpPhase::aborted);
  for (std::size_t i : {1, 3, 5}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].failure, std::nullopt);
    EXPECT_EQ(seen[i].status, 200);
    EXPECT_EQ(seen[i].body, "good");
    EXPECT_EQ(seen[i].events, (std::vector<std::string>{"head", "data", "done"}));
  }
}

TEST_F(Engine, PostedTasksRunInTheLoopAndKeepItGoing) {
  // Another thread reports back twice, late, with nothing else left in the
  // loop: run() waits for both posts, runs them on its own thread, and a
  // transfer that a posted task adds still runs before run() returns.
  server.on("/after", Response::text(200, "after"));
  auto engine = make_engine();
  // Each call announces one post to come. With no transfer or timer in the loop, run() would
  // otherwise have nothing to wait for and could return before the worker wakes.
  engine->await_post();
  engine->await_post();
  const std::thread::id loop = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on;
  Seen seen;
  std::thread worker([&] {
    std::this_thread::sleep_for(milliseconds(50));
    engine->post([&] { ran_on.push_back(std::this_thread::get_id()); });
    std::this_thread::sleep_for(milliseconds(50));
    engine->post([&] {
      ran_on.push_back(std::this_thread::get_id());
      // Safe to touch the engine and the Seen object here because a posted task runs on the loop's
      // thread, not on the worker that posted it.
      engine->add_transfer({.url = server.url("/after")}, recorder(seen));
    });
  });
  engine->run();
  worker.join();
  EXPECT_EQ(ran_on, (std::vector<std::thread::id>{loop, loop}));
  EXPECT_EQ(seen.body, "after");
  EXPECT_EQ(seen.done_calls, 1);
}

TEST_F(Engine, AHeldTransferWaitsPastTheReadLimitAndLosesNothing) {
  // The first transfer is held from its first piece and again halfway, each
  // time for longer than the read limit, and another thread lets it go; the
  // second transfer runs to its end meanwhile.
  std::string body(1 << 20, '\0');
  // The pattern repeats every 256 bytes and shifts by one with each 4,096: byte 0 is 0 and byte
  // 4,096 is 1. The 256 blocks of the mebibyte all differ, so a lost, doubled or swapped block is
  // caught.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  server.on("/held", Response::text(200, body));
  server.on("/other", Response::text(200, "other"));
  auto engine = make_manual_engine();
  LoopRounds rounds(*engine);
  const auto hold_for = short_limits().download_read_timeout + milliseconds(1000);
  // True from the start, so the transfer is held before its first piece is delivered.
  std::atomic<bool> held{true};
  std::atomic<bool> held_again{false};
  std::atomic<bool> paused{false};  // hold answered true since the last let_go
  std::atomic<bool> other_done_while_held{false};
  std::atomic<bool> other_done{false};
  Seen seen, other;
  auto callbacks = recorder(seen);
  // Runs on the loop's side and reports back through paused, so the other thread moves the clock
  // once the transfer has really stopped and not merely been told to.
  callbacks.hold = [&] {
    const bool hold = held.load();
    if (hold) paused = true;
    return hold;
  };
  int pieces_while_held = 0;
  Clock::TimePoint ended;
  callbacks.on_data = [&, data = callbacks.on_data](std::string_view piece) {
    // Counts data handed over in spite of the hold; it must still be zero at the end.
    if (held.load()) ++pieces_while_held;
    data(piece);
    // The exchange lets this happen once: the first piece to reach 524,288 bytes sets the hold,
    // and later ones find held_again already true. The piece itself has been stored by then, so
    // nothing is lost.
    if (seen.body.size() >= body.size() / 2 && !held_again.exchange(true)) held = true;
    return true;
  };
  callbacks.on_done = [&, done = callbacks.on_done](const auto& failure) {
    done(failure);
    ended = clock.now();
  };
  auto other_callbacks = recorder(other);
  other_callbacks.on_done = [&, done = other_callbacks.on_done](const auto& failure) {
    done(failure);
    // Read before other_done is set. The holder frees the first transfer only after seeing
    // other_done, so the value read here cannot already reflect the release.
    other_done_while_held = held.load();
    other_done = true;
  };
  const auto start = clock.now();
  const auto id = engine->add_transfer({.url = server.url("/held")}, callbacks);
  engine->add_transfer({.url = server.url("/other")}, other_callbacks);
  // Each time: once the transfer has paused (and the other one is done),
  // time passes the read limit and the loop checks its limits with it, then
  // another thread lets it go.
  std::thread holder([&] {
    for (int hold = 0; hold < 2; ++hold) {
      // In the second round other_done is already true, so paused alone decides. The wait is
      // bounded at about ten seconds of real time.
      for (int i = 0; i < 10'000 && !(paused.load() && other_done.load()); ++i) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      clock.advance(hold_for);
      // The loop must go through a whole round with the new time while the transfer is still held.
      // Let go sooner, and the read limit might never be checked against the long pause.
      rounds.wait_whole_round();
      paused = false;
      // Cleared before let_go(), so that the hold callback answers false if it is asked again
      // after the release.
      held = false;
      engine->let_go(id);
    }
  });
  engine->run();
  holder.join();
  EXPECT_EQ(seen.failure, std::nullopt);
  EXPECT_TRUE(seen.body == body) << seen.body.size() << " bytes";
  EXPECT_TRUE(held_again.load());
  EXPECT_EQ(pieces_while_held, 0);
  // Both holds have to show in the time taken, which proves that the transfer outlasted the read
  // limit twice.
  EXPECT_GE(ended - start, 2 * hold_for);
  EXPECT_EQ(other.body, "other");
  EXPECT_TRUE(other_done_while_held.load());
}

TEST_F(Engine, SleepsThroughATimerAfterAKeptConnectionIsClosed) {
  // The connection that libcurl keeps for reuse is closed by the server
  // while the loop waits for a timer: its socket must not wake the loop
  // again and again.
  auto peer = std::make_unique<LoopbackServer>();
  peer->on("/kept", Response::text(200, "kept"));
  auto engine = make_engine();
  Seen seen;
  bool fired = false;
  auto callbacks = recorder(seen);
  callbacks.on_done = [&, done = callbacks.on_done](const std::optional<HttpFailure>& f) {
    done(f);
    // The transfer is over here and its connection idle. Closing it before the timer is added
    // means that the closed socket is there for the whole wait.
    peer.reset();  // closes every connection, the kept one too
    engine->add_timer(milliseconds(300), [&] { fired = true; });
  };
  engine->add_transfer({.url = peer->url("/kept")}, callbacks);
  // Measures processor time, not elapsed time, so a loop that sleeps through the 300 ms adds next
  // to nothing. It covers all threads of the process, which the margin in the check allows for.
  const std::clock_t cpu_before = std::clock();
  engine->run();
  const double cpu_seconds = static_cast<double>(std::clock() - cpu_before) / CLOCKS_PER_SEC;
  EXPECT_EQ(seen.body, "kept");
  EXPECT_TRUE(fired);
  // Awake throughout, the loop would spend most of the 300 ms on the CPU.
  EXPECT_LT(cpu_seconds, 0.1);
}

TEST_F(Engine, FailingAddressEndsInsideRun) {
  auto engine = make_engine();
  Seen seen;
  engine->add_transfer({.url = "ftp://127.0.0.1/x"}, recorder(seen));
  EXPECT_EQ(seen.done_calls, 0);  // nothing happens before run()
  engine->run();
  ASSERT_TRUE(seen.failure.has_value());
  EXPECT_EQ(seen.failure->phase, HttpPhase::request);
  EXPECT_EQ(seen.failure->description, "builder error for url (ftp://127.0.0.1/x)");
  // A transfer that cannot start skips on_head altogether, so an on_done callback must not count
  // on a head having been seen.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"done"}));
}

}  // namespace
}  // namespace norwen::testing
