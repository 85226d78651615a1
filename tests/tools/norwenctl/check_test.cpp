// check end to end: a loopback server publishes the manifest, a temporary
// folder is the install, and the command runs through norwenctl in process
// (or, where the shared state must be set or inspected, as a command body).
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli.h"
#include "lib/commands.h"
#include "platform/sha256.h"
#include "support/cli_support.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using norwen::testing::CliRun;
using norwen::testing::LoopbackServer;
using norwen::testing::read_file;
using norwen::testing::Response;
using norwen::testing::ScopedEnv;
using norwen::testing::TempDir;
using norwen::testing::write_file;
using Json = nlohmann::ordered_json;

// Pins down what a check answers, what it leaves on disk and what it keeps in memory. A typical
// test publishes a JSON manifest, lays some or none of its files in the install folder, runs the
// check and compares the whole answer text. CheckTest goes through the command line, so it sees
// exit status, output and files. CheckStateTest calls the command body with a LauncherState that
// outlives the call, so it can set the busy flag or read the stored manifest and pending files.
// The failure tests also ask that earlier state and the index survive.
constexpr const char* kManifestPath = "/launcher/windows/manifest.json";

// One file of a release. The same path names it in the manifest and below the install folder, so
// one list can serve both publish() and install().
struct GameFile {
  std::string path;
  std::string content;
};

// Derives size and digest from the content, so a manifest built here agrees with files written by
// install() from the same list. Tests that need a wrong or extra field change the returned object
// before publishing it.
Json manifest_json(const std::string& version, const std::vector<GameFile>& files) {
  Json list = Json::array();
  for (const GameFile& f : files) {
    list.push_back(
        {{"path", f.path}, {"size", f.content.size()}, {"sha256", testing::sha256_hex(f.content)}});
  }
  return {{"format", 1}, {"version", version}, {"launch", "bin/game"}, {"files", list}};
}

const std::vector<GameFile> kRelease = {
    {"bin/game", "#!/bin/sh\necho game\n"},
    {"data/maps/a.pak", std::string(3000, 'a')},
    {"data/b.pak", "bbbb"},
};
// The sizes in kRelease order: the 20 bytes of the script, counting its two newlines, then 3000
// and 4, giving 3024. Keep it in step with kRelease.
constexpr std::uint64_t kReleaseBytes = 20 + 3000 + 4;

// A released manifest on a loopback server and an install folder, both
// reached through the environment, as in production.
class CheckTest : public ::testing::Test {
 public:  // the table tests prepare cases through a CheckTest&
  CheckTest()
      : install_(dir_.path() / "client"),
        root_env_("NORWEN_MANIFEST_ROOT", server_.url("/launcher/")),
        install_env_("NORWEN_INSTALL_DIR", install_.string()) {
    // A proxy set in the environment of the test run could take the requests meant for the
    // loopback server, so both spellings of each variable are unset for the life of the fixture.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    options_.metadata_total_timeout = std::chrono::milliseconds(5000);
  }

  // Replaces whatever the manifest path answered before, which lets a table test publish a new
  // manifest for each case.
  void publish(const Json& manifest) {
    server_.on(kManifestPath, Response::text(200, manifest.dump()));
  }

  // Writes the files only and records nothing in the index, so the next check has to find out for
  // itself what is installed. Passing part of a release makes a partial install.
  void install(const std::vector<GameFile>& files) {
    for (const GameFile& f : files) write_file(install_ / f.path, f.content);
  }

  CliRun run_cli(const std::vector<std::string>& args) { return testing::run_cli(args, options_); }

  // The answer line norwenctl prints for a successful check.
  std::string ok_line(const std::string& status_json) const {
    return R"({"command":"check","ok":true,"value":)" + status_json + "}\n";
  }
  // The releases here use neither compressed forms nor chunks: what an
  // update would fetch is the files' sizes.
  std::string status_json(bool outdated, const std::string& installed, const std::string& remote,
                          std::uint64_t total, std::uint64_t needed, std::uint64_t bytes,
                          const std::string& news = "[]") const {
    // Spelled out as text, so the tests also hold the order of the fields and the absence of
    // spaces. Folder and versions go through Json to get quotes and escapes; news must already be
    // JSON. The one bytes argument fills both neededBytes and downloadBytes.
    return R"({"launcherVersion":")" + std::string(kLauncherVersion) + R"(","launcherOutdated":)" +
           std::string(outdated ? "true" : "false") + R"(,"installDir":)" +
           Json(install_.string()).dump() + R"(,"installedVersion":)" + Json(installed).dump() +
           R"(,"remoteVersion":)" + Json(remote).dump() + R"(,"filesTotal":)" +
           std::to_string(total) + R"(,"neededFiles":)" + std::to_string(needed) +
           R"(,"neededBytes":)" + std::to_string(bytes) + R"(,"downloadBytes":)" +
           std::to_string(bytes) + R"(,"news":)" + news + "}";
  }

  // The order of these members matters, since they are built from top to bottom: install_ needs
  // the path of dir_, and root_env_ needs the address of server_. Destruction runs the other way,
  // so the environment objects go before the server and the folder they point to.
  TempDir dir_;
  fs::path install_;
  LoopbackServer server_;
  ScopedEnv root_env_;
  ScopedEnv install_env_;
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
  EngineOptions options_;
};

TEST_F(CheckTest, FreshInstallNeedsEverything) {
  Json manifest = manifest_json("1.0", kRelease);
  // The second entry has a title only; the answer is expected to carry its other three fields as
  // empty strings rather than drop them.
  manifest["news"] = Json::array({
      {{"title", "Patch notes"},
       {"date", "2026-01-02"},
       {"url", "https://x.example/n"},
       {"summary", "Fixes"}},
      Json::object({{"title", "Ação"}})  // date, url and summary left out,
  });
  publish(manifest);
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(
                       false, "", "1.0", 3, 3, kReleaseBytes,
                       R"([{"title":"Patch notes","date":"2026-01-02","url":"https://x.example/n",)"
                       R"("summary":"Fixes"},{"title":"Ação","date":"","url":"","summary":""}])")));
  // The scan created the install and its index, with no version yet.
  EXPECT_EQ(read_file(install_ / ".norwen/index.json"), R"({"version":"","files":{}})");
  EXPECT_EQ(server_.request_count(kManifestPath), 1u);
}

TEST_F(CheckTest, CompleteInstallReportsTheRemoteVersionAsInstalled) {
  publish(manifest_json("2.0", kRelease));
  install(kRelease);
  LocalIndex old;
  // With nothing left to fetch, the check answers the manifest's version as installed, whatever
  // the index said: 1.0 here becomes 2.0.
  old.version = "1.0";  // the index named an older version before the check
  ASSERT_TRUE(write_local_index(install_, old));
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(false, "2.0", "2.0", 3, 0, 0)));
  EXPECT_EQ(read_local_index(install_).files.size(), 3u);
}

TEST_F(CheckTest, PartlyInstalledCountsWhatIsMissingOrDifferent) {
  publish(manifest_json("2.0", kRelease));
  // The changed file keeps its length of 4 bytes, so only its content can give it away. Needed are
  // the missing 3000 bytes and these 4, 3004 in two files; bin/game matches and is not counted.
  install({kRelease[0], {"data/b.pak", "BBBB"}});  // one missing, one changed
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(false, "", "2.0", 3, 2, 3004)));
}

TEST_F(CheckTest, NeededBytesThatWouldWrapShowTheLargestValue) {
  Json manifest = manifest_json("4.0", {});
  // The first size is the largest 64-bit value, so adding 2 would wrap around to 1. The sum is
  // expected to stop at the largest value instead, while both files are still counted.
  manifest["files"] = Json::array({
      {{"path", "huge.pak"}, {"size", 18446744073709551615u}, {"sha256", std::string(64, 'a')}},
      {{"path", "two.pak"}, {"size", 2}, {"sha256", std::string(64, 'b')}},
  });
  publish(manifest);
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(false, "", "4.0", 2, 2, 18446744073709551615u)));
}

TEST_F(CheckTest, EmptyReleaseHasNothingToCount) {
  // No files means none are missing, so even an install that never held anything is reported as
  // being at version 3.0.
  publish(manifest_json("3.0", {}));
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(false, "3.0", "3.0", 0, 0, 0)));
}

TEST_F(CheckTest, MinimumLauncherVersionIsReportedNotRefused) {
  struct Case {
    const char* min_launcher;
    bool outdated;
  };
  // The expected answers hold for a launcher version from 0.1.0 up to, but not including, 0.1.1,
  // so a new kLauncherVersion outside that range needs new rows. A missing third part counts as
  // zero, a suffix such as -beta does not hide the larger number before it, and text that is blank
  // or no version asks for nothing.
  const Case cases[] = {{"", false},   {"0.1.0", false},     {"0.1", false},    {"0.1.1", true},
                        {"0.2", true}, {"1.0.0-beta", true}, {"latest", false}, {"   ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.min_launcher);
    Json manifest = manifest_json("1.0", kRelease);
    manifest["min_launcher"] = c.min_launcher;
    publish(manifest);
    const CliRun r = run_cli({"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ok_line(status_json(c.outdated, "", "1.0", 3, 3, kReleaseBytes)));
  }
}

TEST_F(CheckTest, VerifyEventsReachThePage) {
  publish(manifest_json("1.0", kRelease));
  // Events go to the error stream and the answer to standard output, so err can be compared whole
  // here.
  const CliRun r = run_cli({"--events", "check"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The three missing files are examined well within 120 ms: one event.
  EXPECT_EQ(r.err, R"({"event":"update-progress","payload":{"phase":"verify","doneBytes":0,)"
                   R"("totalBytes":0,"filesDone":0,"filesTotal":3,"current":"bin/game"}})"
                   "\n");
}

TEST_F(CheckTest, FailuresAnswerTheErrorText) {
  struct Case {
    const char* name;
    // The lambdas reach the fixture through a CheckTest&. Protected members could not be used that
    // way from the derived class that TEST_F makes, hence the public section in CheckTest.
    std::function<void(CheckTest&)> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"manifest missing", [](CheckTest&) {}, "network: HTTP 404 Not Found for manifest"},
      {"format 2",
       [](CheckTest& t) {
         Json m = manifest_json("1.0", kRelease);
         m["format"] = 2;
         t.publish(m);
       },
       "launcher_outdated: manifest format 2"},
      {"invalid delete path",
       [](CheckTest& t) {
         Json m = manifest_json("1.0", kRelease);
         m["delete"] = Json::array({"../outside"});
         t.publish(m);
       },
       R"(bad_manifest: invalid path "../outside")"},
      // The operating system would see each of these cut short at the NUL.
      {"NUL in the launch path",
       [](CheckTest& t) {
         Json m = manifest_json("1.0", kRelease);
         // The length is given because a string built from the bare literal would end at the NUL
         // and hold only the two dots. The expected error is a raw string: it shows the NUL as a
         // backslash and a zero.
         m["launch"] = std::string("..\0", 3);
         t.publish(m);
       },
       R"(bad_manifest: invalid path "..\0")"},
      {"NUL in a file path",
       [](CheckTest& t) {
         Json m = manifest_json("1.0", kRelease);
         // 15 counts the 10 characters of data/b.pak, the NUL and the 4 of .exe.
         m["files"][2]["path"] = std::string("data/b.pak\0.exe", 15);
         t.publish(m);
       },
       R"(bad_manifest: invalid path "data/b.pak\0.exe")"},
      {"NUL in a delete path",
       [](CheckTest& t) {
         Json m = manifest_json("1.0", kRelease);
         m["delete"] = Json::array({"old/a", std::string("..\0", 3)});
         t.publish(m);
       },
       R"(bad_manifest: invalid path "..\0")"},
      {"manifest nested half a million levels deep",
       [](CheckTest& t) {
         // Such input is expected to end in an ordinary decoding error; a parser that called
         // itself once per level could run out of stack first.
         t.server_.on(kManifestPath, Response::text(200, std::string(500'000, '[')));
       },
       "bad_manifest: error decoding response body"},
      {"a file that cannot be read",
       [](CheckTest& t) {
         // /proc/self/mem: a regular file of length 0 whose first read
         // fails, reached through a linked folder.
         t.publish(manifest_json("1.0", {{"proc/mem", ""}}));
         // The manifest lists proc/mem with size 0, the same length the linked file reports, so
         // the size cannot settle the comparison and the content has to be read. The link stays in
         // the install folder for any case added after this one.
         fs::create_directories(t.install_);
         fs::create_directory_symlink("/proc/self", t.install_ / "proc");
       },
       "disk: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    const CliRun r = run_cli({"check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, R"({"command":"check","ok":false,"error":)" + Json(c.error).dump() + "}\n");
    // Back to 404, so that a case whose prepare publishes nothing cannot pass or fail on the
    // manifest of the case before it.
    server_.on(kManifestPath, Response::text(404, ""));
  }
}

TEST_F(CheckTest, TheIndexIsWrittenBackWhenNothingChanged) {
  publish(manifest_json("1.0", kRelease));
  install(kRelease);
  ASSERT_EQ(run_cli({"check"}).status, 0);
  const fs::path index = install_ / ".norwen/index.json";
  const std::string before = read_file(index);
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Moving the time back makes a rewrite visible even though the content stays the same; without
  // it, two writes close together might carry equal times.
  fs::last_write_time(index, an_hour_ago);
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ok_line(status_json(false, "1.0", "1.0", 3, 0, 0)));
  EXPECT_EQ(read_file(index), before);
  EXPECT_GT(fs::last_write_time(index), an_hour_ago);
}

TEST_F(CheckTest, NoInstallFolder) {
  publish(manifest_json("1.0", kRelease));
  // All three have to go: with the folder variable unset, a data directory could still be found
  // through XDG_DATA_HOME or HOME. These objects end before the fixture's own.
  ScopedEnv no_install("NORWEN_INSTALL_DIR", std::nullopt);
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  const CliRun r = run_cli({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"command":"check","ok":false,"error":"disk: no local data dir"})"
                   "\n");
}

// The command body with a shared state the test can set and inspect.
class CheckStateTest : public CheckTest {
 protected:
  // Builds a new context for each call around the same state_, so a second call meets what the
  // first one stored.
  Result<std::string> check() {
    CommandContext ctx{state_, app_, runtime_, options_};
    return check_command(ctx);
  }

  LauncherState state_;
  testing::FakeApp app_;
  Runtime runtime_;
};

TEST_F(CheckStateTest, SuccessStoresManifestAddressAndPendingFiles) {
  publish(manifest_json("1.0", kRelease));
  install({kRelease[1]});
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  auto s = state_.lock();
  ASSERT_TRUE(s->remote && s->pending);
  EXPECT_EQ(s->remote->address, server_.url(kManifestPath));
  EXPECT_EQ(s->remote->manifest.version, "1.0");
  EXPECT_EQ(s->remote->manifest.files.size(), 3u);
  // Only data/maps/a.pak is installed, so the first and third files are pending: 20 + 4 = 24
  // bytes.
  const std::vector<ManifestFile> expected = {ManifestFile(s->remote->manifest.files[0]),
                                              ManifestFile(s->remote->manifest.files[2])};
  EXPECT_EQ(s->pending->files, expected);  // in manifest order
  EXPECT_EQ(s->pending->bytes, 24u);
  EXPECT_FALSE(s->updating);
}

TEST_F(CheckStateTest, BusyWhileAnUpdateRuns) {
  publish(manifest_json("1.0", kRelease));
  // The guard is a temporary that ends with this statement, so the state is unlocked again when
  // check() runs. The refusal must come before any request or folder is made, and must leave the
  // flag set, as it belongs to the running update.
  state_.lock()->updating = true;
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "busy: update in progress");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(install_));
  auto s = state_.lock();
  EXPECT_FALSE(s->remote || s->pending);
  EXPECT_TRUE(s->updating);
}

TEST_F(CheckStateTest, FailedCheckAfterAGoodOneLeavesTheState) {
  // The first request gets the manifest and the second a 500, so both checks use the same address.
  server_.on_sequence(kManifestPath, {Response::text(200, manifest_json("1.0", kRelease).dump()),
                                      Response::text(500, "")});
  auto first = check();
  ASSERT_TRUE(first) << first.error().text();
  RemoteManifest remote;
  PendingFiles pending;
  {
    // The copies are taken in a scope of their own, so the guard is released before the second
    // check works on the same state.
    auto s = state_.lock();
    remote = *s->remote;
    pending = *s->pending;
  }
  auto second = check();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "network: HTTP 500 Internal Server Error for manifest");
  auto s = state_.lock();
  ASSERT_TRUE(s->remote && s->pending);
  EXPECT_EQ(s->remote->manifest, remote.manifest);
  EXPECT_EQ(s->remote->address, remote.address);
  EXPECT_EQ(s->pending->files, pending.files);
  EXPECT_EQ(s->pending->bytes, kReleaseBytes);
}

TEST_F(CheckStateTest, ScanFailureLeavesTheStateAndTheIndex) {
  publish(manifest_json("1.0", kRelease));
  // This check also creates the install folder, which the link made below needs.
  ASSERT_TRUE(check());
  const std::string index_before = read_file(install_ / ".norwen/index.json");
  publish(manifest_json("2.0", {{"proc/mem", ""}}));
  fs::create_directory_symlink("/proc/self", install_ / "proc");
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "disk: Input/output error");
  // Manifest 2.0 was fetched and decoded, yet 1.0 is still stored: a manifest replaces the old one
  // only when the scan succeeds too.
  EXPECT_EQ(state_.lock()->remote->manifest.version, "1.0");
  EXPECT_EQ(read_file(install_ / ".norwen/index.json"), index_before);
}

TEST_F(CheckStateTest, AFailureBeforeTheScanLeavesTheInstallAsItWas) {
  // Enough files that the walk of the install can still be going when the
  // manifest fails: it is stopped and waited for, and writes nothing.
  std::vector<GameFile> files;
  for (int i = 0; i < 2000; ++i) {
    // Spreads the files over 20 folders of 100 each; number 41, for example, becomes data/1/f41.
    files.push_back({"data/" + std::to_string(i % 20) + "/f" + std::to_string(i), "x"});
  }
  publish(manifest_json("1.0", files));
  install(files);
  ASSERT_TRUE(check());
  const fs::path index = install_ / ".norwen/index.json";
  const std::string index_before = read_file(index);
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(index, written);
  struct Case {
    const char* name;
    Response response;
    std::string error;
  };
  // The three answers fail at different points: the HTTP status, the decoding of the body, and the
  // check of the paths in a well-formed manifest.
  const Case cases[] = {
      {"not found", Response::text(404, ""), "network: HTTP 404 Not Found for manifest"},
      {"not a manifest", Response::text(200, "[1,2"), "bad_manifest: error decoding response body"},
      {"an unsafe delete path",
       Response::text(200,
                      [&] {
                        Json m = manifest_json("2.0", files);
                        m["delete"] = Json::array({"../outside"});
                        return m.dump();
                      }()),
       R"(bad_manifest: invalid path "../outside")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(kManifestPath, c.response);
    // How far the walk has come when the manifest fails varies from run to run, so each case is
    // tried three times.
    for (int round = 0; round < 3; ++round) {
      auto answer = check();
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error);
    }
    EXPECT_EQ(read_file(index), index_before);
    // Equal content alone would not show a rewrite of the same index; the time set an hour back
    // would.
    EXPECT_EQ(fs::last_write_time(index), written);
    EXPECT_FALSE(fs::exists(install_ / ".norwen/index.json.tmp"));
    EXPECT_EQ(state_.lock()->remote->manifest.version, "1.0");
  }
}

}  // namespace
}  // namespace norwen
