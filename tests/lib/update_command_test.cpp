/*
 * Runs the update command against a loopback server and a temporary install folder. Tests seed the
 * shared launcher state through checked() instead of a real check, call update(), then compare its
 * result with what is left in the state, on disk and in the server's request counts. A recurring
 * concern is the updating flag: it must be clear after a run ends, whether well or badly, and stay
 * untouched when another update owns it. The last test goes through CommandHandler instead,
 * because it needs commands to overlap.
 */
#include "lib/command_handler.h"
#include "update_fixture.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using testing::content_path;
using testing::LoopbackServer;
using testing::read_file;
using testing::Response;
using testing::serve;
using testing::write_file;
namespace fs = std::filesystem;

class UpdateCommandTest : public ::testing::Test {
 protected:
  // Short retry pauses keep the test that uses up its attempts quick.
  UpdateCommandTest() { options_.retry_wait_unit = 5ms; }

  // What a successful check would have left.
  void checked(Manifest manifest, std::vector<ManifestFile> pending) {
    // Held to the end of the function, so the manifest and its pending list change under one lock.
    auto s = state_.lock();
    std::uint64_t bytes = 0;
    for (const auto& f : pending) bytes += f.size;
    // The download base is resolved against this address: "/files/" starts at the server's root,
    // "files/" below /launcher/windows/.
    s->remote = RemoteManifest{std::move(manifest), server_.url("/launcher/windows/manifest.json")};
    s->pending = PendingFiles{std::move(pending), bytes};
  }

  Result<std::string> update() {
    CommandContext ctx{state_, app_, runtime_, options_};
    return update_command(ctx);
  }

  LoopbackServer server_;
  testing::TempDir dir_;
  // Must be declared after dir_, whose path its initializer reads.
  testing::ScopedEnv env_{"NORWEN_INSTALL_DIR", dir_.path().string()};
  testing::FakeApp app_;
  Runtime runtime_;
  EngineOptions options_;
  LauncherState state_;
};

// The fixture serves contents under /files/ on the server's root.
Manifest release(std::string files_base = "/files/") {
  Manifest m;
  m.format = 1;
  m.version = "1.0";
  m.launch = "game";
  m.files_base = std::move(files_base);
  return m;
}

TEST_F(UpdateCommandTest, RefusedBeforeACheck) {
  const auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not_checked: run check first");
  EXPECT_FALSE(state_.lock()->updating);
}

TEST_F(UpdateCommandTest, RefusedWhileAnotherUpdateRuns) {
  checked(release(), {});
  state_.lock()->updating = true;
  const auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "busy: update in progress");
  EXPECT_TRUE(state_.lock()->updating);  // the other update still owns the flag
}

TEST_F(UpdateCommandTest, SuccessEmptiesPendingAndASecondRunOnlyReappliesDeletes) {
  Manifest m = release();
  m.obsolete = {"obsolete.txt"};
  const auto file = serve(server_, "bin/game", "client");
  checked(m, {file});
  write_file(dir_.path() / "obsolete.txt", "old");

  const auto first = update();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, "null");
  EXPECT_EQ(read_file(dir_.path() / "bin/game"), "client");
  EXPECT_FALSE(fs::exists(dir_.path() / "obsolete.txt"));
  {
    // The block releases the state before the next update(), which has to change it too.
    auto s = state_.lock();
    EXPECT_FALSE(s->updating);
    ASSERT_TRUE(s->pending);
    EXPECT_TRUE(s->pending->files.empty());
    EXPECT_EQ(s->pending->bytes, 0u);
  }

  // Undo two effects of the first run, so that the checks below can only be met by the second.
  write_file(dir_.path() / "obsolete.txt", "back again");
  fs::remove(fs::path(dir_.path()) / ".norwen" / "index.json");
  const std::size_t requests = server_.request_count();
  ASSERT_TRUE(update());
  EXPECT_EQ(server_.request_count(), requests);  // nothing downloaded
  EXPECT_FALSE(fs::exists(dir_.path() / "obsolete.txt"));
  EXPECT_EQ(read_local_index(dir_.path()).version, "1.0");
}

TEST_F(UpdateCommandTest, AFailedRunKeepsPendingSoTheNextOneFetchesEverythingAgain) {
  const auto good = serve(server_, "good", "good");
  const std::string sha = testing::sha256_hex("later");
  // The three 500s use up one run's attempts for this file; the 200 is left for the second run.
  server_.on_sequence(content_path(sha), {Response::text(500, "no"), Response::text(500, "no"),
                                          Response::text(500, "no"), Response::text(200, "later")});
  checked(release(), {good, {"later", 5, sha}});

  const auto failed = update();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "network: HTTP 500 Internal Server Error for later");
  {
    auto s = state_.lock();
    EXPECT_FALSE(s->updating);
    EXPECT_EQ(s->pending->files.size(), 2u);
  }
  ASSERT_TRUE(update());
  // One request per run: the file is fetched again although its first download was served without
  // error.
  EXPECT_EQ(server_.request_count(content_path(good.sha256)), 2u);
  EXPECT_EQ(read_file(dir_.path() / "later"), "later");
}

TEST_F(UpdateCommandTest, FilesAreFetchedByContentAddressUnderTheDownloadBase) {
  LoopbackServer other;
  const std::string content = "payload";
  // The manifest entry carries the digest in upper case, while the request path and the index are
  // expected in lower case.
  const std::string sha = testing::sha256_hex(content);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string h = sha.substr(0, 2) + "/" + sha;
  // From /launcher/windows/manifest.json, "../../cdn/" climbs past both folders to /cdn/, and a
  // full URL replaces the server as well.
  struct Case {
    std::string files_base;
    LoopbackServer* server;
    std::string expected_path;
  } cases[] = {
      {"files/", &server_, "/launcher/windows/files/" + h},
      // Without a final slash the last segment is replaced.
      {"files", &server_, "/launcher/windows/" + h},
      {"../../cdn/", &server_, "/cdn/" + h},
      {other.url("/elsewhere/"), &other, "/elsewhere/" + h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files_base);
    c.server->on(c.expected_path, Response::text(200, content));
    fs::remove_all(dir_.path() / "data");
    checked(release(c.files_base), {{"data/p.bin", content.size(), upper}});
    const auto r = update();
    ASSERT_TRUE(r) << r.error().text();
    // The expected paths differ from case to case, so no count carries over from an earlier one.
    EXPECT_EQ(c.server->request_count(c.expected_path), 1u);
    EXPECT_EQ(read_local_index(dir_.path()).find("data/p.bin")->sha256, sha);
  }
}

TEST_F(UpdateCommandTest, AnUnusableDownloadBaseFailsBeforeAnyRequest) {
  // The digest is well formed, which leaves the base as the reason for failing: a mailto address
  // has no path to resolve against.
  checked(release("mailto:files"), {{"a", 1, std::string(64, 'a')}});
  const auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bad_manifest: relative URL with a cannot-be-a-base base");
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(state_.lock()->updating);
}

TEST_F(UpdateCommandTest, AnUnresolvableInstallFolderDoesNotLeaveTheFlagSet) {
  checked(release(), {});
  testing::ScopedEnv no_dir("NORWEN_INSTALL_DIR", std::nullopt);
  testing::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  // Had the first round left the flag set, the second would report busy instead of the same disk
  // error.
  for (int i = 0; i < 2; ++i) {
    const auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "disk: no local data dir");
  }
  EXPECT_FALSE(state_.lock()->updating);
}

TEST_F(UpdateCommandTest, ASecondUpdateWhileOneRunsIsBusy) {
  Response slow = Response::text(200, "slow");
  // Keeps the first update running while the three commands below are tried.
  slow.delay_before_head = 300ms;
  const std::string sha = testing::sha256_hex("slow");
  server_.on(content_path(sha), slow);
  checked(release(), {{"slow", 4, sha}});

  CommandHandler handler(state_, app_, runtime_, options_);
  std::promise<Result<std::string>> first;
  ASSERT_TRUE(handler.handle("update", [&](Result<std::string> r) { first.set_value(r); }));
  // A request at the server proves the first update is under way; without this wait the next
  // commands could get in before it.
  ASSERT_TRUE(server_.wait_for_requests(1, 5s));
  for (const char* name : {"update", "check", "play"}) {
    SCOPED_TRACE(name);
    std::promise<Result<std::string>> second;
    ASSERT_TRUE(handler.handle(name, [&](Result<std::string> r) { second.set_value(r); }));
    const auto r = second.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "busy: update in progress");
  }
  // The callback refers to the local promise, so the test must wait for it before returning. The
  // check below also requires the flag to be cleared before the result is delivered.
  const auto r = first.get_future().get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(state_.lock()->updating);
}

}  // namespace
}  // namespace norwen
