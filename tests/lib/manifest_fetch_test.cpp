// fetch_manifest and validate_manifest: the order of the steps and rules and
// every error text, against a loopback server.
#include "lib/manifest_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_test_util.h"
#include "support/loopback_server.h"

namespace norwen::testing {
namespace {

// 64 lower-case hex digits. The tables cut bad digests from it: substr(1) leaves 63 digits, and
// adding "g" restores the length of 64 with a last character that is not hex.
const std::string kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A valid manifest document with `files` and extra members spliced in.
std::string manifest_json(const std::string& files =
                              "[{\"path\":\"bin/game\",\"size\":4,"
                              "\"sha256\":\"" +
                              kSha + "\"}]",
                          const std::string& extra = "") {
  // Both arguments go in as raw JSON, without escaping. `extra` follows the files array directly,
  // so it has to bring its own leading comma, as in ",\"delete\":[...]".
  return "{\"format\":1,\"version\":\"1.2.3\",\"launch\":\"bin/game\",\"files\":" + files + extra +
         "}";
}

// GoogleTest builds a new fixture for each test, so the server's request count and registered
// answers do not carry over from one test to the next.
class FetchManifest : public HttpTest {
 protected:
  // Registers the answer before asking for it. Table tests call this repeatedly on the same path
  // and rely on the newest answer being the one served.
  Result<Manifest> fetch(const Response& response, const EngineOptions& options = short_limits()) {
    server.on("/windows/manifest.json", response);
    return fetch_manifest(server.url("/windows/manifest.json"), options);
  }
  // The address as the error texts quote it, for tests that build their expected text before
  // fetching.
  std::string address() const { return server.url("/windows/manifest.json"); }
  LoopbackServer server;
};

TEST_F(FetchManifest, ReadsAValidManifest) {
  auto manifest = fetch(Response::text(200, manifest_json()));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->version, "1.2.3");
  ASSERT_EQ(manifest->files.size(), 1u);
  EXPECT_EQ(manifest->files[0].path, "bin/game");
  // One request in all: a fetch that succeeds does not ask again.
  EXPECT_EQ(server.request_count("/windows/manifest.json"), 1u);
}

TEST_F(FetchManifest, DecodesACompressedManifest) {
  // The document is the same both times, so reading `launch` back shows that the body was
  // decompressed before it was parsed as JSON.
  for (auto encoding : {Response::Encoding::gzip, Response::Encoding::deflate}) {
    Response r = Response::text(200, manifest_json());
    r.encoding = encoding;
    auto manifest = fetch(r);
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->launch, "bin/game");
  }
}

// Tells two kinds of failure apart. A document that does not decode gets one fixed text, while a
// broken rule names the format, path or file at fault.
TEST_F(FetchManifest, DocumentAndRuleFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
  };
  // A valid entry to put ahead of a bad one, which shows that checking goes on past the first
  // file.
  const std::string file = "{\"path\":\"bin/game\",\"size\":4,\"sha256\":\"" + kSha + "\"}";
  // The order shows in the format rows: format 2 with all members present is launcher_outdated,
  // but format 2 without `launch` is a decoding error. The document is therefore decoded in full
  // before its format is judged.
  const Case cases[] = {
      {"format 2", "{\"format\":2,\"version\":\"1\",\"launch\":\"a\",\"files\":[]}",
       "launcher_outdated: manifest format 2"},
      {"format 0", "{\"format\":0,\"version\":\"1\",\"launch\":\"a\",\"files\":[]}",
       "launcher_outdated: manifest format 0"},
      {"format as a string", "{\"format\":\"1\",\"version\":\"1\",\"launch\":\"a\",\"files\":[]}",
       "bad_manifest: error decoding response body"},
      {"format 2 without launch", "{\"format\":2,\"version\":\"1\",\"files\":[]}",
       "bad_manifest: error decoding response body"},
      {"no files", "{\"format\":1,\"version\":\"1\",\"launch\":\"a\"}",
       "bad_manifest: error decoding response body"},
      {"empty files", manifest_json("[]"), ""},
      {"upper-case sha256",
       manifest_json(
           "[{\"path\":\"a\",\"size\":1,\"sha256\":\"" +
           std::string("9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08") +
           "\"}]"),
       ""},
      {"63-digit sha256",
       manifest_json("[{\"path\":\"data/x.pak\",\"size\":1,\"sha256\":\"" + kSha.substr(1) +
                     "\"}]"),
       "bad_manifest: invalid sha256 for data/x.pak"},
      {"non-hex sha256",
       manifest_json("[{\"path\":\"data/y.pak\",\"size\":1,\"sha256\":\"" + kSha.substr(1) +
                     "g\"}]"),
       "bad_manifest: invalid sha256 for data/y.pak"},
      {"dot-dot in files",
       manifest_json("[" + file + ",{\"path\":\"a/../b\",\"size\":1,\"sha256\":\"" + kSha + "\"}]"),
       "bad_manifest: invalid path \"a/../b\""},
      {"bad delete entry", manifest_json("[" + file + "]", ",\"delete\":[\"old.txt\",\"../x\"]"),
       "bad_manifest: invalid path \"../x\""},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_json(),
       "bad_manifest: error decoding response body"},
      {"not JSON", "<html>nope</html>", "bad_manifest: error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = fetch(Response::text(200, c.body));
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a result that holds a manifest.
      EXPECT_TRUE(manifest) << manifest.error().text();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error() and must not run on a
      // success.
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().text(), c.error);
    }
  }
}

TEST_F(FetchManifest, StatusOutsideTheSuccessRange) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {204, "bad_manifest: error decoding response body"},  // passes; its empty body does not
      {304, "network: HTTP 304 Not Modified for manifest"},
      {404, "network: HTTP 404 Not Found for manifest"},
      {503, "network: HTTP 503 Service Unavailable for manifest"},
      {599, "network: HTTP 599 <unknown status code> for manifest"},
      {302, "network: HTTP 302 Found for manifest"},  // no Location: not a redirect
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The body given is a valid manifest for all the statuses, so the network errors can come only
    // from the status.
    auto manifest = fetch(Response::text(c.status, manifest_json()));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), c.error);
  }
}

TEST_F(FetchManifest, FailingStatusIsReportedEvenWhenItsBodyStalls) {
  Response r = Response::text(503, std::string(500, 'x'));
  // Only 5 of the 500 bytes arrive. Reading the body before judging the status would run into the
  // stall and lose the HTTP 503 text.
  r.stall_after_bytes = 5;
  auto manifest = fetch(r);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text(), "network: HTTP 503 Service Unavailable for manifest");
}

// The phase decides the error's category: without a response head it is a network error that names
// the address, and after the head it is bad_manifest. A body cut off in transfer and a body that
// arrives but cannot be decoded have different texts.
TEST_F(FetchManifest, TransportFailuresByPhase) {
  Response no_head = Response::text(200, manifest_json());
  // Far longer than the test may run, so the total limit has to end the request, not the arrival
  // of the head.
  no_head.delay_before_head = std::chrono::hours(1);
  Response stalled = Response::text(200, manifest_json());
  stalled.stall_after_bytes = 10;
  Response dropped = Response::text(200, manifest_json());
  dropped.drop_after_bytes = 10;
  Response corrupt = Response::text(200, "not gzip at all");
  // Set as a plain header instead of through `encoding`, so that the label says gzip while the
  // body is ordinary text.
  corrupt.headers.emplace_back("Content-Encoding", "gzip");
  struct Case {
    const char* name;
    Response response;
    std::string error;
    // Rows that leave this at never must fail by themselves, as the dropped and corrupt bodies do.
    Strike limit = Strike::never;  // the total limit, on a clock the test moves
  };
  const Case cases[] = {
      {"no head", no_head, "network: error sending request for url (" + address() + ")",
       Strike::before_head},
      {"stalled body", stalled, "bad_manifest: request or response body error", Strike::in_body},
      {"dropped body", dropped, "bad_manifest: request or response body error"},
      {"corrupt gzip", corrupt, "bad_manifest: error decoding response body"},
  };
  // The same options feed the strike and the fetch, so both work with the same
  // metadata_total_timeout.
  const EngineOptions options = short_limits();
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/windows/manifest.json", c.response);
    // Has to be in place before the fetch, which blocks this thread until it ends, and has to
    // outlive it. The fetch is given the same clock, so no real waiting for the timeout is needed.
    const LimitStrike limit(clock, server, c.limit, options.metadata_total_timeout);
    auto manifest = fetch_manifest(address(), options, std::nullopt, clock);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), c.error);
  }
}

// Two failures with no answer from a server: an unsupported scheme fails while the request is
// built, and a refused connection fails while it is sent. The second shares its text with a head
// that never comes.
TEST_F(FetchManifest, AddressesThatCannotBeFetched) {
  auto manifest = fetch_manifest("file:///srv/launcher/windows/manifest.json", short_limits());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text(),
            "network: builder error for url (file:///srv/launcher/windows/manifest.json)");

  const std::string refused =
      "http://127.0.0.1:" + std::to_string(refused_port()) + "/windows/manifest.json";
  manifest = fetch_manifest(refused, short_limits());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text(), "network: error sending request for url (" + refused + ")");
}

TEST_F(FetchManifest, RedirectsAreFollowedUpToTen) {
  server.on("/real/manifest.json", Response::text(200, manifest_json()));
  // Makes /hop1 to /hop10, where /hop10 leads to the real manifest, so starting at /hop1 takes ten
  // redirects.
  server.redirect_chain("/hop", 10, "/real/manifest.json");
  // This redirect to /hop1 is the first and /hop9 to /hop10 the tenth. The one that /hop10 answers
  // with is the eleventh and is refused, which is why the error names /hop10.
  auto manifest = fetch(Response::redirect(301, "/hop1"));  // eleven in all
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text(),
            "network: error following redirect for url (" + server.url("/hop10") + ")");

  manifest = fetch_manifest(server.url("/hop1"), short_limits());  // ten
  ASSERT_TRUE(manifest) << manifest.error().text();
}

// The rules alone, on records, to pin their order.
TEST(ValidateManifest, RulesRunInOrder) {
  // The smallest record that passes, as the "valid" row confirms, so an error in another row comes
  // from that row's change.
  Manifest base;
  base.format = 1;
  base.launch = "game.exe";
  base.files = {{"a.pak", 1, kSha}};
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture anything. They may still use kSha,
    // which lives at namespace scope.
    void (*change)(Manifest&);
    std::string error;
  };
  // The rows about order break two rules at once, and the expected text shows which rule ran
  // first.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"format before launch",
       [](Manifest& m) {
         m.format = 3;
         m.launch = "../x";
       },
       "launcher_outdated: manifest format 3"},
      {"largest format", [](Manifest& m) { m.format = 4294967295u; },
       "launcher_outdated: manifest format 4294967295"},
      {"launch before files",
       [](Manifest& m) {
         m.launch = "/abs";
         // Also gives the file a bad digest, which would be reported if files were checked before
         // launch.
         m.files.replace(0, {"a.pak", 1, "x"});
       },
       "bad_manifest: invalid path \"/abs\""},
      {"a file's path before its digest",
       [](Manifest& m) {
         // Path and digest are both bad within one entry, and the path is the one reported.
         m.files.replace(0, {"..", 1, "short"});
       },
       "bad_manifest: invalid path \"..\""},
      {"files in array order",
       [](Manifest& m) {
         m.files.replace(0, {"a.pak", 1, "short"});
         // Checking all paths before any digest would report "../late" here. Instead an entry is
         // checked in full before the next one.
         m.files.push_back({"../late", 1, kSha});
       },
       "bad_manifest: invalid sha256 for a.pak"},
      {"files before delete",
       [](Manifest& m) {
         m.files.replace(0, {"a.pak", 1, ""});
         m.obsolete = {"../x"};
       },
       "bad_manifest: invalid sha256 for a.pak"},
      {"delete checked",
       [](Manifest& m) {
         // The first entry passes, so the loop has to reach the second. That one is refused
         // although it is relative and has no dot-dot.
         m.obsolete = {"ok.txt", ".norwen/index.json"};
       },
       "bad_manifest: invalid path \".norwen/index.json\""},
      {"duplicate paths are fine", [](Manifest& m) { m.files.push_back(ManifestFile(m.files[0])); },
       ""},
      {"delete naming a file of the release",
       [](Manifest& m) {
         // "DATA/map.PAK" matches "data/Map.pak", so the comparison ignores case, and the error
         // quotes the delete entry's own spelling.
         m.files.push_back({"data/Map.pak", 1, kSha});
         m.obsolete = {"old.pak", "DATA/map.PAK"};
       },
       "bad_manifest: delete entry \"DATA/map.PAK\" names a file of the release"},
      {"delete checked before it is compared", [](Manifest& m) { m.obsolete = {"a.pak/../a.pak"}; },
       "bad_manifest: invalid path \"a.pak/../a.pak\""},
      {"expires in the one form", [](Manifest& m) { m.expires = "2027-01-09T12:00:00Z"; }, ""},
      {"expires in another form", [](Manifest& m) { m.expires = "2027-01-09T12:00:00+01:00"; },
       "bad_manifest: invalid expires \"2027-01-09T12:00:00+01:00\""},
      {"delete of a folder above a file is fine", [](Manifest& m) { m.obsolete = {"a.pak/x"}; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so one row's change does not reach the next.
    Manifest m = base;
    c.change(m);
    Status status = validate_manifest(m);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace norwen::testing
