// A storm of server_status calls, a third of them against a server that
// stalls until it is stopped, while an update runs through the command
// handler: the update neither waits for the stalled calls nor is disturbed by
// them; it completes, installs the release exactly, and its progress events
// stay well-formed and in order. Durations are printed for the record, never
// asserted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/command_handler.h"
#include "support/fake_app.h"
#include "support/release_support.h"
#include "support/test_support.h"

namespace norwen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class Storm : public ::testing::Test {
 protected:
  Storm()
      : install(tmp.path() / "install"),
        root_env("NORWEN_MANIFEST_ROOT", release.root()),
        dir_env("NORWEN_INSTALL_DIR", install.string()),
        no_proxy("NO_PROXY", "*") {
    options.progress_interval = 5ms;
    // Every third status request stalls until the server stops.
    status_server->on("/status", [this](const Request&) {
      Response r = Response::text(200, R"({"online":true,"players":42})");
      if (++status_requests % 3 == 0) r.delay_before_head = 1h;
      return r;
    });
    release.set_status_url(status_server->url("/status"));
    release.add("bin/client", "#!/bin/sh\nexit 0\n");
    for (int i = 0; i < 24; ++i) {
      const std::size_t size = i % 4 == 0 ? 400'000 : 3'000 + 1'000 * static_cast<std::size_t>(i);
      release.add("data/file" + std::to_string(i), std::string(size, static_cast<char>('a' + i)));
    }
    release.publish("1.0");
    // Slow enough that the storm overlaps the whole update.
    release.set_fault([](const Request& request, Response& r) {
      if (request.path.ends_with("manifest.json")) return;
      r.trickle_bytes = 32 * 1024;
      r.trickle_interval = 2ms;
    });
  }

  Result<std::string> call(CommandHandler& handler, const char* name) {
    std::promise<Result<std::string>> answer;
    handler.handle(name, [&](Result<std::string> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  TempDir tmp;
  fs::path install;
  ReleaseServer release;
  std::unique_ptr<LoopbackServer> status_server = std::make_unique<LoopbackServer>();
  std::atomic<int> status_requests{0};
  ScopedEnv root_env;
  ScopedEnv dir_env;
  ScopedEnv no_proxy;
  EngineOptions options;
};

// The download events of one update: the six members, constant totals, and
// counts that only grow, from nothing to everything.
void expect_download_events_in_order(const std::vector<std::string>& payloads, std::uint64_t files,
                                     std::uint64_t bytes) {
  ASSERT_FALSE(payloads.empty());
  std::uint64_t done_bytes = 0;
  std::uint64_t done_files = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i) + ": " + payloads[i]);
    const json e = json::parse(payloads[i], nullptr, false);
    ASSERT_TRUE(e.is_object());
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e["phase"], "download");
    EXPECT_EQ(e["totalBytes"], bytes);
    EXPECT_EQ(e["filesTotal"], files);
    ASSERT_TRUE(e["doneBytes"].is_number_unsigned() && e["filesDone"].is_number_unsigned());
    ASSERT_TRUE(e["current"].is_string());
    EXPECT_GE(e["doneBytes"].get<std::uint64_t>(), done_bytes);
    EXPECT_GE(e["filesDone"].get<std::uint64_t>(), done_files);
    done_bytes = e["doneBytes"];
    done_files = e["filesDone"];
    EXPECT_LE(done_bytes, bytes);
    EXPECT_LE(done_files, files);
  }
  const json first = json::parse(payloads.front());
  EXPECT_EQ(first["doneBytes"], 0u);
  EXPECT_EQ(first["filesDone"], 0u);
  EXPECT_EQ(done_bytes, bytes);
  EXPECT_EQ(done_files, files);
}

TEST_F(Storm, StatusCallsDuringAnUpdateLeaveItAlone) {
  FakeApp app;
  LauncherState state;
  Runtime runtime;
  CommandHandler handler(state, app, runtime, options);
  auto checked = call(handler, "check");
  ASSERT_TRUE(checked) << checked.error().text();
  const json status = json::parse(*checked);
  const std::size_t verify_events = app.events().size();

  constexpr int kCalls = 300;
  std::atomic<int> answered{0}, documents{0}, failures{0}, other{0};
  std::promise<void> all_answered;
  auto on_status = [&](Result<std::string> r) {
    if (r && *r == R"({"online":true,"players":42})") {
      ++documents;
    } else if (!r && r.error().text().starts_with("network: ")) {
      ++failures;
    } else {
      ++other;
    }
    if (++answered == kCalls) all_answered.set_value();
  };

  std::promise<Result<std::string>> update_answer;
  std::chrono::steady_clock::time_point update_start;
  for (int i = 0; i < kCalls; ++i) {
    if (i == 150) {
      update_start = std::chrono::steady_clock::now();
      handler.handle("update",
                     [&](Result<std::string> r) { update_answer.set_value(std::move(r)); });
    }
    handler.handle("server_status", on_status);
    std::this_thread::sleep_for(1ms);
  }
  const auto updated = update_answer.get_future().get();
  const auto update_time = std::chrono::steady_clock::now() - update_start;
  // The stalled calls wait for their 20-second limit, and more of them
  // were asked before the update than any pool has threads: an update queued
  // behind them could not have finished before one of them ended.
  const int answered_before_update = answered;
  EXPECT_EQ(failures, 0);
  status_server.reset();  // ends the stalls: those calls fail at once
  all_answered.get_future().wait();

  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(*updated, "null");
  EXPECT_EQ(install_mismatch(install, release.contents()), "");
  EXPECT_EQ(install_problems(install, true), std::vector<std::string>{});
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(other, 0);
  EXPECT_GT(documents, 0);
  EXPECT_GT(failures, 0);  // the stalled ones and later ones, once their server went away

  const auto events = app.events();
  std::vector<std::string> downloads;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "update-progress");
    if (i >= verify_events) downloads.push_back(events[i].second);
  }
  expect_download_events_in_order(downloads, status["neededFiles"], status["neededBytes"]);

  std::cout << "storm: " << kCalls << " status calls (" << documents << " answered, " << failures
            << " failed, " << answered_before_update
            << " done when the update finished); the update took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(update_time).count()
            << " ms with " << downloads.size() << " events\n";
}

TEST_F(Storm, TheSameUpdateWithoutAStorm) {
  // The comparison figure for the test above; asserts the same outcome.
  FakeApp app;
  LauncherState state;
  Runtime runtime;
  CommandHandler handler(state, app, runtime, options);
  auto checked = call(handler, "check");
  ASSERT_TRUE(checked) << checked.error().text();
  const json status = json::parse(*checked);
  const std::size_t verify_events = app.events().size();
  const auto start = std::chrono::steady_clock::now();
  auto updated = call(handler, "update");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(updated) << updated.error().text();
  const auto payloads = app.payloads();
  expect_download_events_in_order(
      std::vector<std::string>(payloads.begin() + static_cast<std::ptrdiff_t>(verify_events),
                               payloads.end()),
      status["neededFiles"], status["neededBytes"]);
  std::cout << "no storm: the update took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace norwen::testing
