// A real release installed and started end to end through norwenctl.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/cli_support.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LoopbackServer;
using testing::Response;
namespace fs = std::filesystem;

using testing::sha256_hex;

// norwenctl's answer lines and event lines, each parsed.
struct CliRun {
  int status = -1;
  std::vector<json> lines;   // standard output
  std::vector<json> events;  // standard error
};

CliRun run_cli(const std::vector<std::string>& args) {
  const testing::CliRun raw = testing::run_cli(args);
  CliRun r;
  r.status = raw.status;
  auto split = [](const std::string& text, std::vector<json>& into) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) into.push_back(json::parse(line));
  };
  split(raw.out, r.lines);
  split(raw.err, r.events);
  return r;
}

// A release whose client is a script that notes its arguments and working
// folder in the file named by NORWEN_E2E_LOG.
class Release {
 public:
  explicit Release(LoopbackServer& server) : server_(server) {
    add("bin/client",
        "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > \"$NORWEN_E2E_LOG\"\n");
    add("data/world.pak", std::string(200'000, 'w'));
    add("docs/read me.txt", "hello");
  }

  void add(std::string path, std::string content) {
    const std::string sha = sha256_hex(content);
    server_.on("/launcher/windows/files/" + sha.substr(0, 2) + "/" + sha,
               Response::text(200, content));
    files_.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha}});
  }

  void publish(const std::string& version) {
    const json manifest = {{"format", 1},
                           {"version", version},
                           {"launch", "bin/client"},
                           {"args", {"--world", "two words", "q\"uote"}},
                           {"files", files_},
                           {"news", {{{"title", "Hello"}}}}};
    server_.on("/launcher/windows/manifest.json", Response::text(200, manifest.dump()));
  }

 private:
  LoopbackServer& server_;
  json files_ = json::array();
};

TEST(NorwenctlEndToEnd, CheckUpdateCheckPlayInstallsAndStartsARelease) {
  LoopbackServer server;
  Release release(server);
  release.publish("1.0");
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "install";
  const fs::path log = tmp.path() / "client.log";
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.url("/launcher"));
  testing::ScopedEnv install("NORWEN_INSTALL_DIR", dir.string());
  testing::ScopedEnv client_log("NORWEN_E2E_LOG", log.string());

  const CliRun r = run_cli({"--events", "check", "update", "check", "play"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 4u);
  const json& first = r.lines[0];
  EXPECT_EQ(first["command"], "check");
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["value"]["installedVersion"], "");
  EXPECT_EQ(first["value"]["remoteVersion"], "1.0");
  EXPECT_EQ(first["value"]["filesTotal"], 3);
  EXPECT_EQ(first["value"]["neededFiles"], 3);
  EXPECT_EQ(first["value"]["installDir"], dir.string());
  EXPECT_EQ(r.lines[1], json::parse(R"({"command":"update","ok":true,"value":null})"));
  EXPECT_EQ(r.lines[2]["value"]["neededFiles"], 0);
  EXPECT_EQ(r.lines[2]["value"]["neededBytes"], 0);
  EXPECT_EQ(r.lines[2]["value"]["installedVersion"], "1.0");
  EXPECT_EQ(r.lines[3], json::parse(R"({"command":"play","ok":true,"value":null})"));

  // Both phases reached standard error as events.
  bool verify = false, download = false;
  for (const json& e : r.events) {
    EXPECT_EQ(e["event"], "update-progress");
    verify |= e["payload"]["phase"] == "verify";
    download |= e["payload"]["phase"] == "download";
  }
  EXPECT_TRUE(verify && download);

  // The client started in the install folder with its arguments intact.
  for (int i = 0; i < 100 && !(fs::exists(log) && fs::file_size(log) > 0); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::read_file(log), dir.string() + "\n[--world]\n[two words]\n[q\"uote]\n");
  EXPECT_EQ(testing::read_file(dir / "docs/read me.txt"), "hello");
}

TEST(NorwenctlEndToEnd, ANewReleaseFetchesOnlyWhatChanged) {
  LoopbackServer server;
  Release release(server);
  release.publish("1.0");
  testing::TempDir tmp;
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.url("/launcher/"));
  testing::ScopedEnv install("NORWEN_INSTALL_DIR", tmp.path().string());
  ASSERT_EQ(run_cli({"check", "update"}).status, 0);

  release.add("data/patch.pak", "new in 1.1");
  release.publish("1.1");
  const std::size_t before = server.request_count();
  const CliRun r = run_cli({"check", "update", "check"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.lines[0]["value"]["installedVersion"], "1.0");
  EXPECT_EQ(r.lines[0]["value"]["neededFiles"], 1);
  EXPECT_EQ(r.lines[0]["value"]["neededBytes"], 10);
  EXPECT_EQ(r.lines[2]["value"]["installedVersion"], "1.1");
  // Two manifest fetches and one file.
  EXPECT_EQ(server.request_count() - before, 3u);
}

TEST(NorwenctlEndToEnd, AnUpdateTakesAsLongAsTheLimitSays) {
  // 2 MiB in four files fetched side by side, at 1 MiB/s for all of them
  // together: about two seconds, where a limit per connection would take a
  // quarter of that. The variable's far smaller limit (32 s) is overridden.
  // A behaviour, not a benchmark: only a lower bound, with room to spare.
  LoopbackServer server;
  Release release(server);
  for (int i = 0; i < 4; ++i) {
    release.add("data/part" + std::to_string(i),
                std::string(512 * 1024, static_cast<char>('a' + i)));
  }
  release.publish("1.0");
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "install";
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.url("/launcher"));
  testing::ScopedEnv install("NORWEN_INSTALL_DIR", dir.string());
  testing::ScopedEnv limit("NORWEN_DOWNLOAD_LIMIT", "64K");

  const auto started = std::chrono::steady_clock::now();
  const CliRun r = run_cli({"--limit-rate", "1M", "check", "update"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.lines[1], json::parse(R"({"command":"update","ok":true,"value":null})"));
  EXPECT_EQ(testing::read_file(dir / "data/part3"), std::string(512 * 1024, 'd'));
  EXPECT_GE(took, 1600ms);
  EXPECT_LT(took, 20s) << "the variable's limit was not overridden";
}

}  // namespace
}  // namespace norwen
