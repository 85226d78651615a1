/*
 * Fixes the JSON text of a progress event and the moments at which one is sent. progress_json
 * builds the text, send_progress emits it as "update-progress", and ScanThrottle and
 * ProgressTracker decide when a report is due. Most timing tests advance a fake clock by hand, so
 * that intervals are exact to the millisecond. The two differ at the limit: ScanThrottle wants
 * more than its interval, while ProgressTracker sends at exactly the interval.
 */
#include "updater/progress.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using norwen::testing::FakeApp;
using norwen::testing::FakeClock;

TEST(ProgressJsonTest, MembersInOrderCompact) {
  struct Case {
    UpdateProgress progress;
    const char* json;
  };
  // The largest 64-bit value must come out with all its digits, which a detour through a double
  // would lose. The name with \xA3 is split in two literals because the "e" after it would
  // otherwise be read as part of the hexadecimal escape.
  const Case cases[] = {
      {{"verify", 0, 0, 0, 3, "bin/game.exe"},
       R"({"phase":"verify","doneBytes":0,"totalBytes":0,"filesDone":0,"filesTotal":3,)"
       R"("current":"bin/game.exe"})"},
      {{"download", 18446744073709551615u, 18446744073709551615u, 7, 8, ""},
       R"({"phase":"download","doneBytes":18446744073709551615,)"
       R"("totalBytes":18446744073709551615,"filesDone":7,"filesTotal":8,"current":""})"},
      {{"download", 1, 2, 3, 4,
        "m\xC3\xA3"
        "e/\"q\".pak"},
       "{\"phase\":\"download\",\"doneBytes\":1,\"totalBytes\":2,\"filesDone\":3,"
       "\"filesTotal\":4,\"current\":\"m\xC3\xA3"
       "e/\\\"q\\\".pak\"}"},
      // Bytes that are not UTF-8 cannot reach the page; they become U+FFFD.
      {{"verify", 0, 0, 0, 1, "a\xFF"},
       "{\"phase\":\"verify\",\"doneBytes\":0,\"totalBytes\":0,\"filesDone\":0,"
       "\"filesTotal\":1,\"current\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(progress_json(c.progress), c.json);
  }
}

TEST(SendProgressTest, SendsUpdateProgressEvent) {
  FakeApp app;
  send_progress(app, {"verify", 0, 0, 1, 2, "a"});
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "update-progress");
  EXPECT_EQ(app.events()[0].second, progress_json({"verify", 0, 0, 1, 2, "a"}));
}

TEST(SendProgressTest, FailureToSendIsIgnored) {
  FakeApp app;
  // Progress is only for display, so an emit that throws must not reach the caller and end its
  // work.
  app.throw_on_emit = true;
  EXPECT_NO_THROW(send_progress(app, {"verify", 0, 0, 0, 1, "a"}));
}

TEST(ScanThrottleTest, FirstCallThenOnlyAfterMoreThanTheInterval) {
  FakeClock clock;
  ScanThrottle throttle(clock.clock(), 120ms);
  struct Step {
    std::chrono::milliseconds advance;
    bool due;
  };
  // A call that is not due leaves the start of the interval alone: after the refusal at 120 ms,
  // one more millisecond makes 121 and is enough.
  const Step steps[] = {
      {0ms, true},     // the first file always reports
      {0ms, false},    //
      {120ms, false},  // exactly the interval is not more than it
      {1ms, true},     //
      {50ms, false},   //
      {71ms, true},    // 121 ms after the last event
      {500ms, true},   //
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.advance(s.advance);
    EXPECT_EQ(throttle.due(), s.due);
  }
}

TEST(ReportProgressTest, ThrottleAndForcedEvents) {
  FakeClock clock;
  FakeApp app;
  ProgressTracker tracker(app, 10'000, 3, 120ms, clock.clock());
  struct Step {
    std::chrono::milliseconds advance;
    std::uint64_t add_bytes;
    std::uint64_t add_files;
    const char* current;
    bool force;
    bool sent;
  };
  // Intervals add up across reports that were not sent: 50, 50 and 20 ms reach 120, and that event
  // carries all 300 bytes added since the start.
  const Step steps[] = {
      {0ms, 0, 0, "", true, true},          // forced start of the run
      {50ms, 100, 0, "a", false, false},    // 50 ms after an event
      {50ms, 100, 0, "a", false, false},    // 100 ms
      {20ms, 100, 0, "b", false, true},     // exactly 120 ms is enough
      {10ms, 0, 1, "a", true, true},        // finished file: forced, 10 ms later
      {119ms, 100, 0, "b", false, false},   // a forced event restarts the interval
      {1ms, 100, 0, "b", false, true},      //
      {-500ms, 100, 0, "b", false, false},  // a clock reading earlier counts as no time
  };
  std::vector<std::string> expected;
  std::uint64_t bytes = 0, files = 0;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.advance(s.advance);
    // The caller raises the counters before it reports; report itself only takes the current path
    // and whether to force.
    tracker.done_bytes += s.add_bytes;
    tracker.files_done += s.add_files;
    bytes += s.add_bytes;
    files += s.add_files;
    tracker.report(s.current, s.force);
    if (s.sent) expected.push_back(progress_json({"download", bytes, 10'000, files, 3, s.current}));
    // Compared after each step, so a missing or extra event fails at the step that caused it.
    EXPECT_EQ(app.payloads(), expected);
  }
  for (const auto& [event, payload] : app.events()) EXPECT_EQ(event, "update-progress");
}

TEST(ReportProgressTest, FirstUnforcedReportOfANewTrackerIsSent) {
  // last_sent starts one second before the tracker's creation.
  FakeClock clock;
  FakeApp app;
  ProgressTracker tracker(app, 0, 0, 120ms, clock.clock());
  // The clock has not moved since the tracker was made, so the head start of 1,000 ms alone
  // carries this report past the 120 ms.
  tracker.report("x", false);
  EXPECT_EQ(app.payloads(), std::vector<std::string>{progress_json({"download", 0, 0, 0, 0, "x"})});
}

TEST(ReportProgressTest, ConcurrentReportersSendWholeEvents) {
  FakeApp app;
  ProgressTracker tracker(app, 0, 4, 0ms);  // real clock, no throttle
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread adds before it reports, so when the last of the 800 reports goes out all
    // additions are done.
    threads.emplace_back([&tracker] {
      for (int i = 0; i < 200; ++i) {
        tracker.done_bytes += 1;
        tracker.report("f", true);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto payloads = app.payloads();
  ASSERT_EQ(payloads.size(), 800u);
  // The last event must say 800. This needs the counters to be read and the event sent as one
  // step; otherwise a thread could read an older count and send it last.
  EXPECT_EQ(payloads.back(), progress_json({"download", 800, 0, 0, 4, "f"}));
}

}  // namespace
}  // namespace norwen
