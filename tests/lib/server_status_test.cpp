// The server_status command: which address it asks, that any status passes,
// that any JSON value comes back re-encoded, and its failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/build_info.h"
#include "http_test_util.h"
#include "lib/commands.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"

namespace norwen::testing {
namespace {

// Runs server_status_command against loopback servers and compares its answer or error text
// exactly. The fixture owns the launcher state, the app, the runtime and two servers; call()
// bundles the state and options into a context, so whatever a test puts in the state beforehand
// decides which address is asked. Tests of the built-in address route the request through the
// proxy server, while the others store a manifest whose status URL points at the plain server. A
// server's response and the manifest must be in place before call(), which returns the finished
// result.
class ServerStatus : public HttpTest {
 protected:
  ServerStatus() {
    proxy.on_other([](const Request&) { return Response::text(200, "{\"via\":\"proxy\"}"); });
  }
  Result<std::string> call(const Clock& clock = steady_clock()) {
    CommandContext ctx{state, app, runtime, options, clock};
    return server_status_command(ctx);
  }
  // Puts a manifest straight into the state, so no check has to run first. The manifest's own
  // address is under the reserved .invalid domain, which never resolves.
  void store_manifest(const std::string& status_url) {
    Manifest m;
    m.format = 1;
    m.launch = "game";
    m.status_url = status_url;
    state.lock()->remote = RemoteManifest{m, "https://example.invalid/windows/manifest.json"};
  }
  // The host follows the build's constant, but the port and path are spelled out here, so changing
  // either in the command must be matched here.
  std::string builtin() const {
    return std::string("http://") + build_info::kGameHost + ":8090/status";
  }

  LauncherState state;
  FakeApp app;
  Runtime runtime;
  EngineOptions options = short_limits();
  LoopbackServer server;
  LoopbackServer proxy;  // stands in for the game host, which tests cannot reach
};

TEST_F(ServerStatus, UsesTheBuiltInEndpointBeforeAnyCheck) {
  // A plain HTTP request sent through a proxy carries the absolute URL as its target. That is how
  // the test sees the full address asked for without reaching the real host.
  ScopedEnv env("HTTP_PROXY", proxy.url(""));
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "{\"via\":\"proxy\"}");
  // Asserted rather than expected, because the lines below index the first request.
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, builtin());
  EXPECT_EQ(proxy.requests()[0].header("User-Agent"),
            std::string("NorwenLauncher/") + kLauncherVersion);
}

TEST_F(ServerStatus, EmptyStatusUrlKeepsTheBuiltInEndpoint) {
  ScopedEnv env("HTTP_PROXY", proxy.url(""));
  // Here a manifest is present but its status URL is empty, unlike the test above, where the state
  // holds no manifest.
  store_manifest("");
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, builtin());
}

TEST_F(ServerStatus, StoredStatusUrlReplacesIt) {
  server.on("/live", Response::text(200, "{\"online\":true,\"players\":12,\"peak\":80}"));
  store_manifest(server.url("/live"));
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "{\"online\":true,\"players\":12,\"peak\":80}");
  EXPECT_EQ(server.request_count("/live"), 1u);
}

TEST_F(ServerStatus, AnyStatusAndAnyJsonValuePassThroughCompactly) {
  struct Case {
    int status;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {200, "{ \"online\" : false ,\n \"players\" : 0 }", "{\"online\":false,\"players\":0}"},
      {500, "{\"error\": \"overloaded\", \"peak\": null}",
       "{\"error\":\"overloaded\",\"peak\":null}"},
      {404, "[1, 2, 3]", "[1,2,3]"},
      {200, "  42  ", "42"},
      {200, "\"text\"", "\"text\""},
      {200, "{}", "{}"},
      {200, "{\"z\":1,\"a\":{\"nested\":[true, \"\\u00e9\"]}}",
       "{\"z\":1,\"a\":{\"nested\":[true,\"\xC3\xA9\"]}}"},
      // Numbers as the server wrote them, not as a double would print them.
      {200, "{\"load\": 1e2, \"total\": 123456789012345678901234567890, \"ratio\": 0.50}",
       "{\"load\":1e2,\"total\":123456789012345678901234567890,\"ratio\":0.50}"},
  };
  store_manifest(server.url("/s"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The stored URL stays the same for the whole table; only the response behind it changes.
    server.on("/s", Response::text(c.status, c.body));
    auto answer = call();
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST_F(ServerStatus, Failures) {
  Response html = Response::text(404, "<html><body>Not here</body></html>");
  Response never = Response::text(200, "{}");
  // Far longer than any test should wait, so the total limit on the manual clock has to end this
  // call.
  never.delay_before_head = std::chrono::hours(1);
  Response stalled = Response::text(200, "{\"online\":true}");
  stalled.stall_after_bytes = 3;
  Response empty = Response::text(204, "");
  struct Case {
    const char* name;
    Response response;
    std::string error;
    Strike limit = Strike::never;  // the total limit, on a clock the test moves
  };
  // The 404 fails because HTML is not JSON, not because of its status. The two time limit cases
  // differ in their text: a strike before the head is a sending error, one in the body is a body
  // error.
  const Case cases[] = {
      {"404 with HTML", html, "network: error decoding response body"},
      {"empty body", empty, "network: error decoding response body"},
      {"never answers", never, "network: error sending request for url (" + server.url("/s") + ")",
       Strike::before_head},
      {"body stalls", stalled, "network: request or response body error", Strike::in_body},
      {"byte-order mark", Response::text(200, "\xEF\xBB\xBF{\"online\":true}"),
       "network: error decoding response body"},
      {"nested 100,000 levels deep",
       Response::text(200, std::string(100'000, '[') + std::string(100'000, ']')),
       "network: error decoding response body"},
  };
  store_manifest(server.url("/s"));
  ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/s", c.response);
    // Set up before call(), which blocks this thread until the command ends, and dropped at the
    // end of each pass so that it cannot reach into the next case.
    const LimitStrike limit(clock, server, c.limit, options.metadata_total_timeout);
    auto answer = call(clock);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), c.error);
  }
}

TEST_F(ServerStatus, UnusableStatusUrl) {
  store_manifest("file:///status.json");
  auto answer = call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "network: builder error for url (file:///status.json)");
}

TEST_F(ServerStatus, WorksWhileAnUpdateRuns) {
  server.on("/s", Response::text(200, "{\"online\":true}"));
  store_manifest(server.url("/s"));
  // Only the flag is set; no update really runs. The temporary lock ends with this statement,
  // before the command uses the state.
  state.lock()->updating = true;
  auto answer = call();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, "{\"online\":true}");
}

}  // namespace
}  // namespace norwen::testing
