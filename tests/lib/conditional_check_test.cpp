// check against a server that answers conditional requests: the manifest the
// last check accepted is kept in the install folder and asked about, taken
// again on 304 after the same checks as a fresh one, and fetched in full
// whenever the kept copy cannot be trusted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "http_test_util.h"
#include "lib/commands.h"
#include "platform/ed25519.h"
#include "release/signature.h"
#include "release/utc_time.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/kept_manifest.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using platform::Ed25519PrivateKey;
using testing::LoopbackServer;
using testing::read_file;
using testing::Request;
using testing::Response;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr const char* kManifestPath = "/launcher/windows/manifest.json";
constexpr const char* kSignaturePath = "/launcher/windows/manifest.json.sig";

// A release whose one file is installed already.
std::string manifest_text(const std::string& version, std::optional<std::uint64_t> serial = {},
                          std::optional<std::string> expires = {}) {
  return testing::one_file_manifest(version, serial, std::move(expires));
}

// What a request for the manifest met.
enum class Answer { full, not_modified };

class ConditionalCheckTest : public ::testing::Test {
 public:  // the table tests spoil the kept copy through a ConditionalCheckTest&
  ConditionalCheckTest() {
    options_.metadata_total_timeout = std::chrono::milliseconds(5000);
    write_file(install_ / "game", "game");
    // A static server's way with the manifest: each version of its bytes
    // has its own ETag, and a request naming the current one gets 304.
    server_.on(kManifestPath, [this](const Request& request) {
      std::lock_guard lock(mutex_);
      asked_.push_back(request);
      Response r = Response::text(200, manifest_);
      if (etag_) r.headers.emplace_back("ETag", *etag_);
      r.headers.emplace_back("Last-Modified", "Sat, 02 Jan 2027 10:00:00 GMT");
      if (etag_ && request.header("If-None-Match") == etag_ &&
          (honour_conditions_ || always_not_modified_)) {
        r.status = 304;
        r.body.clear();
      }
      if (always_not_modified_) {
        r.status = 304;
        r.body.clear();
      }
      answers_.push_back(r.status == 304 ? Answer::not_modified : Answer::full);
      return r;
    });
    server_.on(kSignaturePath, [this](const Request&) {
      std::lock_guard lock(mutex_);
      return signature_ ? Response::text(200, *signature_) : Response::text(404, "");
    });
  }

  // Publishes `manifest` under a new ETag, signed with `key` when given.
  void publish(const std::string& manifest, const Ed25519PrivateKey* key = nullptr) {
    std::lock_guard lock(mutex_);
    manifest_ = manifest;
    signature_ = key ? std::optional(encode_signature(*key->sign(manifest))) : std::nullopt;
    etag_ = "\"v" + std::to_string(++generation_) + "\"";
  }

  Result<std::string> check() {
    {
      std::lock_guard lock(mutex_);
      asked_.clear();
      answers_.clear();
    }
    CommandContext ctx{state_, app_, runtime_, options_};
    return check_command(ctx);
  }

  // The manifest requests of the last check and what they met.
  std::vector<Request> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::string current_etag() {
    std::lock_guard lock(mutex_);
    return *etag_;
  }

  std::optional<KeptManifestRecord> record() const { return read_kept_record(install_); }
  fs::path kept_file() const { return kept_manifest_path(install_); }

  // Names in the bookkeeping folder that are temporaries.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(install_ / ".norwen")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
  const fs::path install_ = dir_.path() / "client";
  LoopbackServer server_;
  ScopedEnv root_env_{"NORWEN_MANIFEST_ROOT", server_.url("/launcher/")};
  ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
  ScopedEnv no_key_{"NORWEN_RELEASE_KEY", std::nullopt};
  testing::NoProxyEnvironment no_proxies_;
  EngineOptions options_;
  LauncherState state_;
  testing::FakeApp app_;
  Runtime runtime_;

  std::mutex mutex_;
  std::string manifest_;
  std::optional<std::string> signature_;
  std::optional<std::string> etag_;
  int generation_ = 0;
  bool honour_conditions_ = true;
  bool always_not_modified_ = false;
  std::vector<Request> asked_;
  std::vector<Answer> answers_;
};

TEST_F(ConditionalCheckTest, AnUnchangedManifestIsTakenFromTheKeptCopy) {
  const std::string v1 = manifest_text("1.0");
  publish(v1);
  auto first = check();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0].header("If-None-Match"), std::nullopt);
  // The bytes as received, and what to ask about them next time.
  EXPECT_EQ(read_file(kept_file()), v1);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->address, server_.url(kManifestPath));
  EXPECT_EQ(record()->validators.etag, current_etag());
  EXPECT_EQ(record()->sha256, testing::sha256_hex(v1));
  const std::string kept_record = read_file(kept_record_path(install_));

  auto second = check();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0].header("If-None-Match"), current_etag());
  EXPECT_EQ(asked()[0].header("If-Modified-Since"), "Sat, 02 Jan 2027 10:00:00 GMT");
  EXPECT_EQ(answers(), std::vector{Answer::not_modified});
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(state_.lock()->remote->manifest.version, "1.0");
  // Nothing to write after a 304 that carried the same validators.
  EXPECT_EQ(read_file(kept_record_path(install_)), kept_record);

  // A new release: the old ETag no longer matches, the new manifest comes
  // whole and is kept in place of the old one.
  const std::string v2 = manifest_text("2.0");
  publish(v2);
  auto third = check();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(answers(), std::vector{Answer::full});
  EXPECT_NE(third->find(R"("remoteVersion":"2.0")"), std::string::npos) << *third;
  EXPECT_EQ(read_file(kept_file()), v2);
  EXPECT_EQ(record()->validators.etag, current_etag());
  EXPECT_TRUE(temporaries().empty());

  auto fourth = check();
  ASSERT_TRUE(fourth) << fourth.error().text();
  EXPECT_EQ(answers(), std::vector{Answer::not_modified});
  EXPECT_EQ(*fourth, *third);
}

TEST_F(ConditionalCheckTest, AServerThatIgnoresConditionsGetsAFullRequestEachTime) {
  honour_conditions_ = false;
  publish(manifest_text("1.0"));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answers(), std::vector{Answer::full});
  }
  EXPECT_EQ(read_file(kept_file()), manifest_text("1.0"));

  // One that sends no validators at all leaves nothing to ask about: the
  // kept copy goes, and the requests stay unconditional.
  {
    std::lock_guard lock(mutex_);
    etag_.reset();
  }
  server_.on(kManifestPath, Response::text(200, manifest_text("1.1")));
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_FALSE(fs::exists(kept_record_path(install_)));
  EXPECT_FALSE(fs::exists(kept_file()));
  ASSERT_TRUE(check());
  const std::vector<Request> requests = server_.requests();
  EXPECT_EQ(requests.back().header("If-None-Match"), std::nullopt);
  EXPECT_EQ(requests.back().header("If-Modified-Since"), std::nullopt);
}

// Each way the kept copy can be lost or spoiled: the check fetches the
// manifest in full, succeeds, and keeps a good copy again.
TEST_F(ConditionalCheckTest, AKeptCopyThatCannotBeTrustedIsFetchedInFull) {
  const Ed25519PrivateKey key = std::move(Ed25519PrivateKey::generate()).value();
  const Ed25519PrivateKey other = std::move(Ed25519PrivateKey::generate()).value();
  ScopedEnv key_env("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
  const std::string good = manifest_text("1.0", 5);
  struct Case {
    const char* name;
    std::function<void(ConditionalCheckTest&)> spoil;
    // The requests the check makes: the conditional one first, when the
    // record still names a copy to ask about.
    std::vector<Answer> answers;
  };
  const auto full = std::vector{Answer::full};
  const auto asked_then_full = std::vector{Answer::not_modified, Answer::full};
  const auto rewrite_record = [](ConditionalCheckTest& t, auto change) {
    KeptManifestRecord r = *t.record();
    change(r);
    write_file(kept_record_path(t.install_), encode_kept_record(r));
  };
  const Case cases[] = {
      {"the kept manifest removed", [](ConditionalCheckTest& t) { fs::remove(t.kept_file()); },
       asked_then_full},
      {"a byte of the kept manifest changed",
       [](ConditionalCheckTest& t) {
         std::string bytes = read_file(t.kept_file());
         bytes[bytes.find("1.0")] = '9';
         write_file(t.kept_file(), bytes);
       },
       asked_then_full},
      {"the kept manifest cut short",
       [](ConditionalCheckTest& t) {
         fs::resize_file(t.kept_file(), fs::file_size(t.kept_file()) / 2);
       },
       asked_then_full},
      {"the kept signature removed",
       [](ConditionalCheckTest& t) { fs::remove(kept_signature_path(t.install_)); },
       asked_then_full},
      {"the kept signature is another manifest's, its record made to match",
       [&](ConditionalCheckTest& t) {
         const std::string foreign = encode_signature(*key.sign(manifest_text("0.9", 4)));
         write_file(kept_signature_path(t.install_), foreign);
         rewrite_record(
             t, [&](KeptManifestRecord& r) { r.signature_sha256 = testing::sha256_hex(foreign); });
       },
       asked_then_full},
      {"the kept manifest replaced, its record made to match, its signature not",
       [&](ConditionalCheckTest& t) {
         const std::string forged = manifest_text("6.6", 6);
         write_file(t.kept_file(), forged);
         rewrite_record(t, [&](KeptManifestRecord& r) {
           r.size = forged.size();
           r.sha256 = testing::sha256_hex(forged);
         });
       },
       asked_then_full},
      {"the release key changed; the publisher signed the same bytes again",
       [&](ConditionalCheckTest& t) {
         std::lock_guard lock(t.mutex_);
         t.signature_ = encode_signature(*other.sign(good));
       },
       asked_then_full},
      {"the record damaged",
       [](ConditionalCheckTest& t) { write_file(kept_record_path(t.install_), "{\"address\":"); },
       full},
      {"the record removed",
       [](ConditionalCheckTest& t) { fs::remove(kept_record_path(t.install_)); }, full},
      {"the record kept for another address",
       [&](ConditionalCheckTest& t) {
         rewrite_record(t, [](KeptManifestRecord& r) { r.address += "?elsewhere"; });
       },
       full},
      {"the record keeps no signature",
       [&](ConditionalCheckTest& t) {
         rewrite_record(t, [](KeptManifestRecord& r) { r.signature_sha256.reset(); });
       },
       full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_ / ".norwen");
    ScopedEnv case_key("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
    publish(good, &key);
    ASSERT_TRUE(check());
    ASSERT_EQ(answers(), full);
    c.spoil(*this);
    std::optional<ScopedEnv> new_key;
    if (std::string(c.name).starts_with("the release key changed")) {
      new_key.emplace("NORWEN_RELEASE_KEY", encode_release_key(other.public_key()));
    }
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(state_.lock()->remote->manifest.version, "1.0");
    // The full fetch was unconditional, and left a good copy behind.
    EXPECT_EQ(asked().back().header("If-None-Match"), std::nullopt);
    EXPECT_EQ(read_file(kept_file()), good);
    ASSERT_TRUE(check());
    EXPECT_EQ(answers(), std::vector{Answer::not_modified});
  }
}

// Without a key only the record's digest tells a spoiled copy, which would
// otherwise still read as a manifest.
TEST_F(ConditionalCheckTest, AnUnsignedKeptCopyIsTrustedOnlyWithItsDigest) {
  const std::string good = manifest_text("1.0");
  publish(good);
  ASSERT_TRUE(check());
  std::string bytes = read_file(kept_file());
  bytes[bytes.find("1.0")] = '9';
  write_file(kept_file(), bytes);
  auto answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find(R"("remoteVersion":"1.0")"), std::string::npos) << *answer;
  EXPECT_EQ(answers(), (std::vector{Answer::not_modified, Answer::full}));
  EXPECT_EQ(read_file(kept_file()), good);
}

TEST_F(ConditionalCheckTest, AKeptCopyThatCannotBeTrustedWithABadServerCopyFailsAsToday) {
  const Ed25519PrivateKey key = std::move(Ed25519PrivateKey::generate()).value();
  ScopedEnv key_env("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
  const std::string good = manifest_text("1.0", 5);
  publish(good, &key);
  ASSERT_TRUE(check());
  fs::remove(kept_file());
  const std::string kept_record = read_file(kept_record_path(install_));
  struct Case {
    const char* name;
    std::function<void(ConditionalCheckTest&)> serve;
    std::string error;
  };
  const Case cases[] = {
      {"the server's signature does not verify",
       [&](ConditionalCheckTest& t) {
         std::lock_guard lock(t.mutex_);
         t.signature_ = encode_signature(*key.sign(manifest_text("0.1", 1)));
       },
       "bad_manifest: manifest signature does not verify with the release key"},
      {"the server has no signature",
       [](ConditionalCheckTest& t) {
         std::lock_guard lock(t.mutex_);
         t.signature_.reset();
       },
       "bad_manifest: manifest signature missing (HTTP 404 Not Found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(*this);
    auto answer = check();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
    EXPECT_EQ(answers(), (std::vector{Answer::not_modified, Answer::full}));
    // A refused manifest is not kept: the record is as it was.
    EXPECT_EQ(read_file(kept_record_path(install_)), kept_record);
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(ConditionalCheckTest, A304ToAnUnconditionalRequestIsAskedOnceMoreThenRefused) {
  publish(manifest_text("1.0"));
  // No copy is kept yet, so the request has no conditions; a cache on the
  // way answers 304 anyway.
  always_not_modified_ = true;
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "network: HTTP 304 Not Modified for manifest");
  ASSERT_EQ(asked().size(), 2u);
  EXPECT_EQ(asked()[0].header("Cache-Control"), std::nullopt);
  EXPECT_EQ(asked()[1].header("Cache-Control"), "no-cache");
  for (const Request& r : asked()) EXPECT_EQ(r.header("If-None-Match"), std::nullopt);
  EXPECT_FALSE(fs::exists(kept_record_path(install_)));

  // One stray 304, then the manifest: the second request gets it.
  always_not_modified_ = false;
  server_.on_sequence(kManifestPath,
                      {Response::text(304, ""), Response::text(200, manifest_text("1.0"))});
  answer = check();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(server_.request_count(kManifestPath), 4u);
}

TEST_F(ConditionalCheckTest, A304WhoseKeptCopyIsGoneAndThenOnlyMore304sIsRefused) {
  publish(manifest_text("1.0"));
  ASSERT_TRUE(check());
  fs::remove(kept_file());
  always_not_modified_ = true;
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "network: HTTP 304 Not Modified for manifest");
  EXPECT_EQ(answers(),
            (std::vector{Answer::not_modified, Answer::not_modified, Answer::not_modified}));
  // What the previous check stored still stands.
  EXPECT_EQ(state_.lock()->remote->manifest.version, "1.0");
}

TEST_F(ConditionalCheckTest, TheRollbackRuleHoldsAcrossA304) {
  const Ed25519PrivateKey key = std::move(Ed25519PrivateKey::generate()).value();
  ScopedEnv key_env("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
  publish(manifest_text("1.0", 5), &key);
  ASSERT_TRUE(check());
  // The index has since accepted serial 6 (a check whose copy could not be
  // kept, another launcher); the server still says serial 5 is current.
  LocalIndex index = read_local_index(install_);
  ASSERT_EQ(index.serial, 5u);
  index.serial = 6;
  ASSERT_TRUE(write_local_index(install_, index));
  const std::string index_before = read_file(install_ / ".norwen" / "index.json");
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "bad_manifest: manifest serial 5 is older than serial 6 accepted before");
  // Refused from the kept copy itself: no full fetch, no signature asked.
  EXPECT_EQ(answers(), std::vector{Answer::not_modified});
  EXPECT_EQ(server_.request_count(kSignaturePath), 1u);
  EXPECT_EQ(read_file(install_ / ".norwen" / "index.json"), index_before);

  // A newer release passes, and its copy is kept.
  publish(manifest_text("1.1", 7), &key);
  ASSERT_TRUE(check());
  EXPECT_EQ(read_local_index(install_).serial, 7u);
  ASSERT_TRUE(check());
  EXPECT_EQ(answers(), std::vector{Answer::not_modified});
}

TEST_F(ConditionalCheckTest, ARefusedManifestLeavesTheKeptCopyAsItWas) {
  const Ed25519PrivateKey key = std::move(Ed25519PrivateKey::generate()).value();
  ScopedEnv key_env("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
  const std::string accepted = manifest_text("1.0", 5);
  publish(accepted, &key);
  ASSERT_TRUE(check());
  const std::string record_before = read_file(kept_record_path(install_));
  // An older serial, properly signed: refused by the scan after its bytes
  // were staged; and a manifest that breaks a rule.
  for (const std::string& refused :
       {manifest_text("0.9", 4),
        std::string(R"({"format":1,"version":"x","launch":"../x","files":[]})")}) {
    SCOPED_TRACE(refused);
    publish(refused, &key);
    ASSERT_FALSE(check());
    EXPECT_EQ(answers(), std::vector{Answer::full});
    EXPECT_EQ(read_file(kept_file()), accepted);
    EXPECT_EQ(read_file(kept_record_path(install_)), record_before);
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(ConditionalCheckTest, AKeptCopyThatHasExpiredIsRefusedAsTheServersWouldBe) {
  const Ed25519PrivateKey key = std::move(Ed25519PrivateKey::generate()).value();
  ScopedEnv key_env("NORWEN_RELEASE_KEY", encode_release_key(key.public_key()));
  const auto soon = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                    std::chrono::seconds(2);
  const std::string expires = format_utc_time(soon.time_since_epoch().count());
  publish(manifest_text("1.0", 5, expires), &key);
  ASSERT_TRUE(check());
  std::this_thread::sleep_until(soon + std::chrono::milliseconds(100));
  auto answer = check();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "bad_manifest: manifest expired at " + expires);
  // The kept copy was not taken, and the server's own is no better.
  EXPECT_EQ(answers(), (std::vector{Answer::not_modified, Answer::full}));
}

}  // namespace
}  // namespace norwen
