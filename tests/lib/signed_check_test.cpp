// check with a release key: a loopback server publishes the manifest and its
// signature, a temporary folder is the install, and the key comes from the
// environment, as a player's would.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http_test_util.h"
#include "lib/commands.h"
#include "platform/ed25519.h"
#include "release/signature.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using platform::Ed25519PrivateKey;
using testing::LoopbackServer;
using testing::read_file;
using testing::Response;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kManifestPath = "/launcher/windows/manifest.json";
constexpr const char* kSignaturePath = "/launcher/windows/manifest.json.sig";

Ed25519PrivateKey new_key() {
  return std::move(Ed25519PrivateKey::generate()).value();
}

// A small release whose one file is installed already, so that a check that
// passes finds nothing to fetch.
std::string manifest_text(std::optional<std::uint64_t> serial, const std::string& version = "1.0",
                          std::optional<std::string> expires = std::nullopt) {
  return testing::one_file_manifest(version, serial, std::move(expires));
}

class SignedCheckTest : public ::testing::Test {
 public:  // the table tests prepare cases through a SignedCheckTest&
  SignedCheckTest() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    options_.metadata_total_timeout = std::chrono::milliseconds(5000);
    write_file(install_ / "game", "game");
  }

  // Serves `manifest` with `signature` beside it (nothing: no signature).
  void serve(const std::string& manifest, const std::optional<std::string>& signature) {
    server_.on(kManifestPath, Response::text(200, manifest));
    server_.on(kSignaturePath,
               signature ? Response::text(200, *signature) : Response::text(404, ""));
  }
  // Serves `manifest` signed with the release key.
  void publish(const std::string& manifest) { serve(manifest, sign(key_, manifest)); }

  static std::string sign(const Ed25519PrivateKey& key, std::string_view manifest) {
    return encode_signature(*key.sign(manifest));
  }

  Result<std::string> check() {
    CommandContext ctx{state_, app_, runtime_, options_};
    return check_command(ctx);
  }

  // Checks and expects `error`, with the state and the install as they were.
  void expect_refused(const std::string& error) {
    const std::optional<std::string> index_before =
        fs::exists(index_file()) ? std::optional(read_file(index_file())) : std::nullopt;
    const std::optional<RemoteManifest> remote_before = state_.lock()->remote;
    const Result<std::string> answer = check();
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().text(), error);
    const std::optional<std::string> index_after =
        fs::exists(index_file()) ? std::optional(read_file(index_file())) : std::nullopt;
    EXPECT_EQ(index_after, index_before) << "the index changed";
    auto state = state_.lock();
    EXPECT_EQ(state->remote.has_value(), remote_before.has_value());
    if (state->remote && remote_before) {
      EXPECT_EQ(state->remote->manifest, remote_before->manifest);
    }
  }

  std::optional<std::uint64_t> recorded_serial() { return read_local_index(install_).serial; }
  fs::path index_file() const { return install_ / ".norwen" / "index.json"; }

  TempDir dir_;
  const fs::path install_ = dir_.path() / "client";
  LoopbackServer server_;
  const Ed25519PrivateKey key_ = new_key();
  ScopedEnv root_env_{"NORWEN_MANIFEST_ROOT", server_.url("/launcher/")};
  ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
  ScopedEnv key_env_{"NORWEN_RELEASE_KEY", encode_release_key(key_.public_key())};
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
  EngineOptions options_;
  LauncherState state_;
  testing::FakeApp app_;
  Runtime runtime_;
};

TEST_F(SignedCheckTest, ASignedReleasePassesAndItsSerialIsRemembered) {
  publish(manifest_text(3));
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(recorded_serial(), 3u);
  {
    auto state = state_.lock();
    ASSERT_TRUE(state->remote);
    EXPECT_EQ(state->remote->manifest.serial, 3u);
    EXPECT_TRUE(state->pending->files.empty());
  }
  // The signature is fetched with the manifest's own client profile.
  const std::vector<testing::Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kManifestPath);
  EXPECT_EQ(requests[1].path, kSignaturePath);
  EXPECT_EQ(requests[1].header("User-Agent"), requests[0].header("User-Agent"));
  EXPECT_EQ(requests[1].header("Accept-Encoding"), requests[0].header("Accept-Encoding"));

  // The same release again, then a newer one, pass; the index keeps the
  // highest serial.
  ASSERT_TRUE(check());
  EXPECT_EQ(recorded_serial(), 3u);
  publish(manifest_text(4, "1.1"));
  ASSERT_TRUE(check());
  EXPECT_EQ(recorded_serial(), 4u);
}

TEST_F(SignedCheckTest, AnUpdateKeepsTheRememberedSerial) {
  // The new release changes the one file; update fetches it and then
  // writes the index itself.
  std::string manifest = manifest_text(8, "2.0");
  const std::string old_digest = testing::sha256_hex("game");
  const std::string new_digest = testing::sha256_hex("GAME");
  manifest.replace(manifest.find(old_digest), old_digest.size(), new_digest);
  publish(manifest);
  server_.on("/launcher/windows/files/" + new_digest.substr(0, 2) + "/" + new_digest,
             Response::text(200, "GAME"));
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error().text();
  CommandContext ctx{state_, app_, runtime_, options_};
  auto updated = update_command(ctx);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(read_file(install_ / "game"), "GAME");
  EXPECT_EQ(read_local_index(install_).version, "2.0");
  EXPECT_EQ(recorded_serial(), 8u);
}

TEST_F(SignedCheckTest, RefusesWhatIsNotProvablyTheNewestSignedRelease) {
  const std::string good = manifest_text(5);
  std::string tampered = good;
  tampered[tampered.find("1.0")] = '9';
  const Ed25519PrivateKey other = new_key();
  struct Case {
    const char* name;
    std::function<void(SignedCheckTest&)> serve;
    std::string error;
  };
  const Case cases[] = {
      {"a byte of the manifest changed after signing",
       [&](SignedCheckTest& t) { t.serve(tampered, sign(t.key_, good)); },
       "bad_manifest: manifest signature does not verify with the release key"},
      {"signed with another key", [&](SignedCheckTest& t) { t.serve(good, sign(other, good)); },
       "bad_manifest: manifest signature does not verify with the release key"},
      {"the signature truncated",
       [&](SignedCheckTest& t) { t.serve(good, sign(t.key_, good).substr(0, 60)); },
       "bad_manifest: manifest signature is not 64 bytes of base64"},
      {"no signature published", [&](SignedCheckTest& t) { t.serve(good, std::nullopt); },
       "bad_manifest: manifest signature missing (HTTP 404 Not Found)"},
      {"signature answered with a server error",
       [&](SignedCheckTest& t) {
         t.serve(good, "");
         t.server_.on(kSignaturePath, Response::text(503, sign(t.key_, good)));
       },
       "bad_manifest: manifest signature missing (HTTP 503 Service Unavailable)"},
      {"a signature far too long to be one",
       [&](SignedCheckTest& t) { t.serve(good, std::string(1 << 20, 'A')); },
       "bad_manifest: manifest signature: request or response body error"},
      {"signed, but without a serial",
       [&](SignedCheckTest& t) { t.publish(manifest_text(std::nullopt)); },
       "bad_manifest: signed manifest has no serial"},
      {"signed, but older than the release accepted before",
       [&](SignedCheckTest& t) { t.publish(manifest_text(4)); },
       "bad_manifest: manifest serial 4 is older than serial 5 accepted before"},
      {"signed, but expired",
       [&](SignedCheckTest& t) { t.publish(manifest_text(6, "1.0", "2026-12-31T23:59:59Z")); },
       "bad_manifest: manifest expired at 2026-12-31T23:59:59Z"},
      {"signed, with an expiry written wrong",
       [&](SignedCheckTest& t) { t.publish(manifest_text(6, "1.0", "2099-12-31")); },
       "bad_manifest: invalid expires \"2099-12-31\""},
  };
  // Serial 5 was accepted for this install.
  publish(good);
  ASSERT_TRUE(check());
  ASSERT_EQ(recorded_serial(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(*this);
    expect_refused(c.error);
  }
  // What was accepted before still stands, and a release that has not
  // expired yet passes.
  publish(good);
  EXPECT_TRUE(check());
  publish(manifest_text(6, "1.0", "9999-12-31T23:59:59Z"));
  auto fresh = check();
  EXPECT_TRUE(fresh) << fresh.error().text();
}

TEST_F(SignedCheckTest, RefusalsComeBeforeTheManifestIsRead) {
  // Bytes that are no manifest, unsigned: the signature is what fails.
  serve("not a manifest", std::nullopt);
  expect_refused("bad_manifest: manifest signature missing (HTTP 404 Not Found)");
  // Signed bytes that are no manifest: the manifest is what fails.
  publish("not a manifest");
  expect_refused("bad_manifest: error decoding response body");
  // A signed manifest of a format this launcher does not know says so.
  std::string format_2 = manifest_text(1);
  format_2.replace(format_2.find("\"format\": 1"), 11, "\"format\": 2");
  publish(format_2);
  expect_refused("launcher_outdated: manifest format 2");
  EXPECT_FALSE(fs::exists(index_file()));
}

TEST_F(SignedCheckTest, AKeyGivenWrongRefusesEveryRelease) {
  publish(manifest_text(1));
  const std::string key = encode_release_key(key_.public_key());
  for (const std::string& wrong : {key.substr(0, 43), key + "AAAA", std::string("not a key")}) {
    SCOPED_TRACE(wrong);
    ScopedEnv bad("NORWEN_RELEASE_KEY", wrong);
    expect_refused("bad_manifest: NORWEN_RELEASE_KEY is not 32 bytes of base64");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// For a key of small order, R = the identity and S = 0 make a signature that
// verifies over any manifest: such a key must refuse every release instead.
TEST_F(SignedCheckTest, AKeyOfSmallOrderOrInNonCanonicalFormRefusesEveryRelease) {
  ReleaseSignature forged{};
  forged[0] = 1;
  serve(manifest_text(1), encode_signature(forged));
  const std::string small =
      "bad_manifest: NORWEN_RELEASE_KEY is a point of small order, "
      "for which anyone can make signatures";
  const std::string non_canonical =
      "bad_manifest: NORWEN_RELEASE_KEY is not a canonical Ed25519 public key";
  struct Case {
    const char* name;
    const char* key;
    const std::string& error;
  } cases[] = {
      {"the identity", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", small},
      {"all zero, of order 4", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", small},
      {"of order 2", "7P///////////////////////////////////////38=", small},
      {"the identity written as p + 1",
       "7v///////////////////////////////////////38=", non_canonical},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv bad("NORWEN_RELEASE_KEY", c.key);
    expect_refused(c.error);
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(index_file()));
}

TEST_F(SignedCheckTest, WithoutAKeyNothingChanges) {
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(none ? "set to the empty text" : "unset");
    ScopedEnv no_key("NORWEN_RELEASE_KEY", none);
    fs::remove_all(install_ / ".norwen");
    // A signed release reads as any other; the signature is never asked
    // for, and the index is written exactly as before.
    server_.on(kSignaturePath, Response::text(500, ""));
    server_.on(kManifestPath, Response::text(200, manifest_text(7)));
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(server_.request_count(kSignaturePath), 0u);
    EXPECT_EQ(read_file(index_file()),
              R"({"version":"1.0","files":{"game":{"size":4,"mtime":)" +
                  std::to_string(read_local_index(install_).find("game")->mtime) +
                  R"(,"sha256":")" + testing::sha256_hex("game") + R"("}}})");
    // So does an unsigned one, an older serial, and an expiry long past.
    server_.on(kManifestPath, Response::text(200, manifest_text(8, "1.0", "2000-01-01T00:00:00Z")));
    EXPECT_TRUE(check());
    server_.on(kManifestPath, Response::text(200, manifest_text(std::nullopt)));
    EXPECT_TRUE(check());
    server_.on(kManifestPath, Response::text(200, manifest_text(2)));
    EXPECT_TRUE(check());
  }
}

TEST_F(SignedCheckTest, ALostIndexForgetsTheSerial) {
  publish(manifest_text(5));
  ASSERT_TRUE(check());
  write_file(index_file(), "damaged");
  publish(manifest_text(4));
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(recorded_serial(), 4u);
}

}  // namespace
}  // namespace norwen
