// The engine's download rate limit against the loopback server, on a clock
// that moves only while the limit holds every transfer back. The network is
// then as fast as it can be and time passes only for the limit's sake, so
// what arrives in each stretch of the clock is the limit's doing alone, and
// no test sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_engine.h"
#include "platform/http_transport.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"

namespace norwen::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LoopbackServer;
using testing::ManualClock;
using testing::Response;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A body that never ends: the transfers stop when the test aborts them.
Response endless_body() {
  Response r = Response::text(200, std::string(64 * KiB, 'x'));
  r.close_delimited = true;
  r.endless = true;
  return r;
}

std::unique_ptr<HttpEngine> make_engine(std::optional<std::uint64_t> rate, const Clock& clock) {
  HttpProfile profile;
  profile.user_agent = "rate-limit-test";
  profile.rate_limit = rate;
  // Shorter than the holds of eight transfers at the smallest rates: the
  // limit's own holds must not count as a silent server.
  profile.limits.read = milliseconds(100);
  auto transport = HttpTransport::create(std::move(profile));
  if (!transport) return nullptr;
  auto engine = HttpEngine::create(std::move(transport).value(), clock);
  return engine ? std::move(engine).value() : nullptr;
}

struct Pattern {
  const char* name;
  int transfers;
  // The last transfer is added this long after the others.
  milliseconds late_start{0};
};

// What each millisecond of the clock brought, over all transfers, and what
// each transfer got while the others ran too.
struct Delivery {
  std::vector<std::uint64_t> by_millisecond;
  std::vector<std::uint64_t> per_transfer;
  // Bytes delivered to all transfers from the late one's start on.
  std::uint64_t since_late_start = 0;
  int failures_other_than_abort = 0;
};

constexpr milliseconds kRunFor = seconds(20);

Delivery run_limited(LoopbackServer& server, std::uint64_t rate, const Pattern& pattern) {
  ManualClock clock;
  auto engine = make_engine(rate, clock);
  Delivery seen;
  if (engine == nullptr) {
    ADD_FAILURE() << "no engine";
    return seen;
  }
  clock.on_advance([&] { engine->wake(); });
  const Clock::TimePoint start = clock.now();
  seen.by_millisecond.assign(static_cast<std::size_t>(kRunFor.count()) + 1, 0);
  seen.per_transfer.assign(static_cast<std::size_t>(pattern.transfers), 0);
  std::vector<HttpTransferId> ids;
  const auto add = [&](std::size_t index) {
    ids.push_back(engine->add_transfer(
        {.url = server.url("/endless")},
        {.on_head = {},
         .on_data =
             [&, index](std::string_view data) {
               const auto at = std::chrono::duration_cast<milliseconds>(clock.now() - start);
               seen.by_millisecond[static_cast<std::size_t>(at.count())] += data.size();
               seen.per_transfer[index] += data.size();
               if (pattern.late_start.count() > 0 && at >= pattern.late_start) {
                 seen.since_late_start += data.size();
               }
               return true;
             },
         .on_done =
             [&](const std::optional<HttpFailure>& failure) {
               if (!failure || failure->phase != HttpPhase::aborted) {
                 ADD_FAILURE() << (failure ? failure->description : "ended");
                 ++seen.failures_other_than_abort;
               }
             }}));
  };
  const auto early = static_cast<std::size_t>(pattern.transfers - (pattern.late_start.count() > 0));
  for (std::size_t i = 0; i < early; ++i) add(i);
  if (early < seen.per_transfer.size()) {
    engine->add_timer(pattern.late_start, [&] { add(early); });
  }
  engine->add_timer(kRunFor, [&] {
    for (HttpTransferId id : ids) engine->abort(id);
  });
  // Time passes only while every transfer is held by the limit.
  engine->set_before_wait([&] {
    if (engine->transfer_count() > 0 && engine->limited_count() == engine->transfer_count()) {
      clock.advance(milliseconds(1));
    }
  });
  engine->run();
  clock.on_advance(nullptr);
  return seen;
}

TEST(RateLimit, EveryTenSecondsOfAnUpdateStayWithinFivePercentOfTheLimit) {
  LoopbackServer server;
  server.on("/endless", endless_body());
  const std::uint64_t rates[] = {64 * KiB, 1 * MiB, 4 * MiB};
  const Pattern patterns[] = {
      {"one transfer", 1},
      {"eight at once", 8},
      {"one, then another seven seconds late", 2, seconds(7)},
  };
  for (const std::uint64_t rate : rates) {
    for (const Pattern& pattern : patterns) {
      SCOPED_TRACE(std::to_string(rate) + " bytes/s, " + pattern.name);
      const Delivery seen = run_limited(server, rate, pattern);
      EXPECT_EQ(seen.failures_other_than_abort, 0);
      const auto& bytes = seen.by_millisecond;
      // From the first byte on, every window of ten seconds that fits.
      const auto first = static_cast<std::size_t>(
          std::find_if(bytes.begin(), bytes.end(), [](std::uint64_t b) { return b > 0; }) -
          bytes.begin());
      constexpr std::size_t kWindow = 10'000;
      ASSERT_LT(first + kWindow, bytes.size());
      std::vector<std::uint64_t> sums(bytes.size() + 1, 0);
      std::partial_sum(bytes.begin(), bytes.end(), sums.begin() + 1);
      const double expected = static_cast<double>(rate) * 10;
      double lowest = expected;
      double highest = 0;
      for (std::size_t a = first; a + kWindow < bytes.size(); ++a) {
        const auto got = static_cast<double>(sums[a + kWindow] - sums[a]);
        lowest = std::min(lowest, got);
        highest = std::max(highest, got);
      }
      EXPECT_GE(lowest, expected * 0.95);
      EXPECT_LE(highest, expected * 1.05);
      // Held in turn: none starves while the others take the limit.
      const std::uint64_t total = sums.back();
      for (std::size_t i = 0; i < seen.per_transfer.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        const bool late = pattern.late_start.count() > 0 && i + 1 == seen.per_transfer.size();
        const std::uint64_t shared = late ? seen.since_late_start : total;
        EXPECT_GE(seen.per_transfer[i], shared / seen.per_transfer.size() / 2);
      }
    }
  }
}

TEST(RateLimit, ATransferEndedWhileHeldLeavesNoTimerBehind) {
  // The refill timer of a hold whose transfer is gone would keep run() going
  // until the clock reached it; this clock never moves.
  LoopbackServer server;
  server.on("/endless", endless_body());
  ManualClock clock;
  auto engine = make_engine(64 * KiB, clock);
  ASSERT_NE(engine, nullptr);
  std::optional<HttpFailure> failure;
  const HttpTransferId id = engine->add_transfer(
      {.url = server.url("/endless")},
      {.on_head = {}, .on_data = {}, .on_done = [&](const std::optional<HttpFailure>& f) {
         failure = f;
       }});
  bool aborted = false;
  int rounds_after = 0;
  engine->set_before_wait([&] {
    if (!aborted && engine->limited_count() == 1) aborted = engine->abort(id);
    if (aborted && ++rounds_after == 50) {
      ADD_FAILURE() << "run() went on after the held transfer ended";
      clock.advance(seconds(1));
      engine->wake();
    }
  });
  engine->run();
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->phase, HttpPhase::aborted);
  EXPECT_EQ(engine->limited_count(), 0u);
}

TEST(RateLimit, NoLimitOrZeroHoldsNothingAndNeedsNoTime) {
  LoopbackServer server;
  server.on("/file", Response::text(200, std::string(4 * MiB, 'f')));
  for (const std::optional<std::uint64_t> rate :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0)}) {
    SCOPED_TRACE(rate ? "zero" : "none");
    ManualClock clock;
    auto engine = make_engine(rate, clock);
    ASSERT_NE(engine, nullptr);
    std::uint64_t received = 0;
    std::optional<HttpFailure> failure;
    const HttpTransferId id = engine->add_transfer(
        {.url = server.url("/file")},
        {.on_head = {},
         .on_data =
             [&](std::string_view data) {
               received += data.size();
               return true;
             },
         .on_done = [&](const std::optional<HttpFailure>& f) { failure = f; }});
    engine->set_before_wait([&] {
      if (engine->limited_count() > 0) {
        ADD_FAILURE() << "held without a limit";
        engine->abort(id);
      }
    });
    engine->run();
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(received, 4 * MiB);
  }
}

}  // namespace
}  // namespace norwen::platform
