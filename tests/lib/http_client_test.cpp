// The metadata profile end to end against scripted loopback servers: headers,
// decoding, redirects, address rules, failure phases, proxies.
#include "lib/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "base/ascii.h"
#include "http_test_util.h"
#include "lib/commands.h"
#include "platform/http_status.h"
#include "support/loopback_server.h"

namespace norwen::testing {
namespace {

using platform::HttpPhase;

// Builds a fresh client for each call, so no connection or setting carries over between the
// requests of a test. The proxy tests call it after setting their variables, so those are in place
// whether they are read at build time or at request time.
HttpClient make_client(const EngineOptions& options = short_limits()) {
  auto client = metadata_client(options);
  EXPECT_TRUE(client) << client.error().text();
  return std::move(client).value();
}

// Makes 5,000 numbered lines, 128,890 bytes in all: 22 fixed characters a line plus 18,890 digits.
// The lines repeat enough to compress well, while the numbers make a lost or swapped piece show up
// in a comparison.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + " of the manifest\n";
  return s;
}

class MetadataClient : public HttpTest {
 protected:
  LoopbackServer server;
};

TEST_F(MetadataClient, SendsExactlyTheDefaultHeaders) {
  server.on("/m", Response::text(200, "{}"));
  auto response = make_client().get(server.url("/m"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{}");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.header("User-Agent"), std::string("NorwenLauncher/") + kLauncherVersion);
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip, deflate");
  // Comparing the whole set of names catches a header that should not be there, which the single
  // checks above would miss. Names are lowered first because header names do not depend on case.
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(to_lower_ascii(name));
  EXPECT_EQ(names, (std::set<std::string>{"host", "user-agent", "accept", "accept-encoding"}));
}

// Both forms of deflate are covered because servers send either under the one name: the
// zlib-wrapped stream that the standard means, and the bare one without the wrapper.
TEST_F(MetadataClient, DecodesCompressedBodies) {
  using E = Response::Encoding;
  struct Case {
    const char* name;
    E encoding;
    bool chunked;
  };
  const Case cases[] = {
      {"identity", E::identity, false},      {"gzip", E::gzip, false},
      {"deflate (zlib)", E::deflate, false}, {"deflate (raw)", E::raw_deflate, false},
      {"gzip, chunked", E::gzip, true},
  };
  const std::string text = big_text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Response::text(200, text);
    r.encoding = c.encoding;
    r.chunked = c.chunked;
    // Uncompressed, 128,890 bytes at 4,096 a piece arrive in 32 pieces; the compressed forms take
    // fewer.
    r.trickle_bytes = 4096;  // several pieces through the decoder
    server.on("/z", r);
    auto response = make_client().get(server.url("/z"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->body.size(), text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both texts in full; the size
    // check before it already gives a readable hint.
    EXPECT_TRUE(response->body == text);
  }
}

TEST_F(MetadataClient, CorruptCompressedBodyFailsToDecode) {
  for (const char* encoding : {"gzip", "deflate"}) {
    SCOPED_TRACE(encoding);
    Response r = Response::text(200, "this is not compressed data, not even close");
    // The header is added by hand and the encoding field left alone, so plain text goes out
    // labelled as compressed.
    r.headers.emplace_back("Content-Encoding", encoding);
    server.on("/bad", r);
    auto response = make_client().get(server.url("/bad"));
    ASSERT_FALSE(response);
    // Every byte arrived as announced, so the failure belongs to decoding and not to the transfer
    // of the body.
    EXPECT_EQ(response.error().phase, HttpPhase::decode);
    EXPECT_EQ(response.error().description, "error decoding response body");
  }
}

TEST_F(MetadataClient, FollowsTenRedirectsAndRefusesAnEleventh) {
  server.on("/final", Response::text(200, "arrived"));
  // The chain's paths are numbered from 1: /ten1 leads to /ten2 and so on, and /ten10 leads to
  // /final. Starting at /ten1 therefore takes ten redirects and eleven requests.
  server.redirect_chain("/ten", 10, "/final");
  server.redirect_chain("/eleven", 11, "/final");

  auto ten = make_client().get(server.url("/ten1"));
  ASSERT_TRUE(ten) << ten.error().description;
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(server.request_count("/ten10"), 1u);
  EXPECT_EQ(server.request_count("/final"), 1u);

  auto eleven = make_client().get(server.url("/eleven1"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().phase, HttpPhase::redirect);
  // Ten redirects lead from /eleven1 to /eleven11. That page is still fetched, and its own
  // redirect is the eleventh, so the error names /eleven11 and neither the first address nor the
  // refused target.
  EXPECT_EQ(eleven.error().description,
            "error following redirect for url (" + server.url("/eleven11") + ")");
  EXPECT_EQ(server.request_count("/eleven11"), 1u);
  EXPECT_EQ(server.request_count("/final"), 1u);  // not reached the second time
}

TEST_F(MetadataClient, FollowsEachRedirectStatusToAnotherHost) {
  // A second server has its own port, and localhost_url() names it by another host name than url()
  // does, so both parts of the address change on the way.
  LoopbackServer other;
  other.on("/there", Response::text(200, "other host"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.on("/away", Response::redirect(status, other.localhost_url("/there")));
    auto response = make_client().get(server.url("/away"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "other host");
  }
  EXPECT_EQ(other.request_count("/there"), 5u);
  // The Host header has to be made anew for the second server; one kept from the first request
  // would carry the wrong name and port.
  EXPECT_EQ(other.requests().front().header("Host"), "localhost:" + std::to_string(other.port()));
}

TEST_F(MetadataClient, ResolvesRelativeLocations) {
  // Resolved against /a/b/start: dropping the last segment leaves /a/b/, the two dots go up to
  // /a/, and the result is /a/c/end with its query kept.
  server.on("/a/b/start", Response::redirect(302, "../c/end?x=1"));
  server.on("/a/c/end", Response::text(200, "relative"));
  auto response = make_client().get(server.url("/a/b/start"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->body, "relative");
  EXPECT_EQ(server.requests().back().target, "/a/c/end?x=1");
}

// An answer from a server must not steer the client to a local file or another protocol, even
// though the first address was a plain HTTP one.
TEST_F(MetadataClient, RefusesRedirectsToOtherSchemes) {
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/file", "gopher://127.0.0.1/",
                               "mailto:a@b.example"}) {
    SCOPED_TRACE(location);
    server.on("/go", Response::redirect(302, location));
    auto response = make_client().get(server.url("/go"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().phase, HttpPhase::redirect);
    // The error names the page that sent the redirect, not the location that was refused.
    EXPECT_EQ(response.error().description,
              "error following redirect for url (" + server.url("/go") + ")");
  }
}

// With no Location there is nothing to follow, so the 302 counts as a completed request and its
// status and body go to the caller.
TEST_F(MetadataClient, RedirectStatusWithoutLocationIsTheFinalAnswer) {
  server.on("/nowhere", Response::text(302, "stay"));
  auto response = make_client().get(server.url("/nowhere"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "stay");
}

// These fail before any connection is tried, hence the request phase. The list has other schemes,
// a right scheme with no host, and text that is no address at all; the message repeats each one
// unchanged.
TEST_F(MetadataClient, UnusableAddressesAreBuilderErrors) {
  for (const std::string url :
       {"file:///tmp/root/windows/manifest.json", "ftp://127.0.0.1/windows/manifest.json",
        "mailto:a@b.example", "data:text/plain,hello", "http://", "not a url"}) {
    SCOPED_TRACE(url);
    auto response = make_client().get(url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().phase, HttpPhase::request);
    EXPECT_EQ(response.error().description, "builder error for url (" + url + ")");
  }
}

TEST_F(MetadataClient, RefusedConnectionIsASendError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/status";
  auto response = make_client().get(url);
  ASSERT_FALSE(response);
  // A connection that never opened shares the send phase with one that breaks before the response
  // head arrives.
  EXPECT_EQ(response.error().phase, HttpPhase::send);
  EXPECT_EQ(response.error().description, "error sending request for url (" + url + ")");
}

// The head is the dividing line: a failure before it is a send error, whose text names the
// address, and one after it is a body error, whose text does not. Time limits and hang-ups follow
// the same rule.
TEST_F(MetadataClient, FailuresAreToldByThePhaseTheyStrikeIn) {
  struct Case {
    const char* name;
    Response response;
    HttpPhase phase;
    // Hang-up cases keep the default, as the server ends them without any help from the clock.
    Strike limit = Strike::never;  // the total limit, on a clock the test moves
  };
  // Starts from a good 4,000-byte answer and applies one change, so a case states only what sets
  // it apart.
  auto with = [](auto change) {
    Response r = Response::text(200, std::string(4000, 'x'));
    change(r);
    return r;
  };
  const Case cases[] = {
      {"no head within the total limit",
       with([](Response& r) { r.delay_before_head = std::chrono::hours(1); }), HttpPhase::send,
       Strike::before_head},
      {"hang-up before the head", with([](Response& r) { r.close_before_head = true; }),
       HttpPhase::send},
      {"body stalls past the total limit", with([](Response& r) { r.stall_after_bytes = 100; }),
       HttpPhase::body, Strike::in_body},
      {"slow body outlasts the total limit", with([](Response& r) {
         // At 10 bytes every 100 ms the 4,000 bytes would need 400 pieces, about 40 seconds. Data
         // keeps coming here, unlike in the stalled case, so it is the limit on the whole request
         // that has to strike.
         r.trickle_bytes = 10;
         r.trickle_interval = std::chrono::milliseconds(100);
       }),
       HttpPhase::body, Strike::in_body},
      {"hang-up mid-body", with([](Response& r) { r.drop_after_bytes = 100; }), HttpPhase::body},
      {"hang-up mid-body, chunked", with([](Response& r) {
         r.chunked = true;
         r.drop_after_bytes = 100;
       }),
       HttpPhase::body},
      {"hang-up mid-body, gzip", with([](Response& r) {
         r.encoding = Response::Encoding::gzip;
         // The default body of 4,000 equal characters would compress to far less than 1,000 bytes
         // and be sent whole before the cut. The long text is still cut midway, and a compressed
         // stream that ends early counts as a body error, not a decode error.
         r.body = big_text();
         r.drop_after_bytes = 1000;
       }),
       HttpPhase::body},
  };
  const EngineOptions options = short_limits();
  ManualClock clock;
  // One client serves all the cases, so a failed request must also leave it fit for the next one.
  auto client = metadata_client(options, clock);
  ASSERT_TRUE(client) << client.error().text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.on("/f", c.response);
    // Has to be in place before get(), which blocks this thread until the request ends. It is
    // given the same total limit that the client was built with.
    const LimitStrike limit(clock, server, c.limit, options.metadata_total_timeout);
    auto response = client->get(server.url("/f"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().phase, c.phase);
    EXPECT_EQ(response.error().description,
              c.phase == HttpPhase::send
                  ? "error sending request for url (" + server.url("/f") + ")"
                  : "request or response body error");
  }
}

TEST_F(MetadataClient, StatusCanBeTestedBeforeTheBodyIsRead) {
  Response r = Response::text(404, std::string(1000, 'x'));
  r.stall_after_bytes = 10;  // the body would never finish
  server.on("/gone", r);
  // The predicate judges the status once the head is in. A 404 does not pass, so get() returns at
  // once with the status and an empty body, dropping even the 10 bytes that were sent, and still
  // reports success.
  auto response = make_client().get(server.url("/gone"), platform::http_success);
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "");
}

TEST_F(MetadataClient, AnyStatusComesBackWithItsBody) {
  for (int status : {200, 204, 304, 404, 500, 599}) {
    SCOPED_TRACE(status);
    server.on("/s", Response::text(status, "body of " + std::to_string(status)));
    auto response = make_client().get(server.url("/s"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, status);
    // HTTP gives 204 and 304 no body, so the client returns an empty one whatever text the server
    // was set up with. Error statuses such as 404 and 500 are successful requests as far as get()
    // is concerned.
    const bool bodyless = status == 204 || status == 304;
    EXPECT_EQ(response->body, bodyless ? "" : "body of " + std::to_string(status));
  }
}

// A root file that cannot be read must stop the client from being built, rather than surface later
// as a failed request.
TEST_F(MetadataClient, UnreadableTestRootFileFailsTheBuild) {
  EngineOptions options = short_limits();
  options.test_ca_file = "/nonexistent/test-ca.pem";
  auto client = metadata_client(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "network: builder error");
}

// A loopback proxy: answers every request itself and records what arrived.
class Proxy : public HttpTest {
 protected:
  Proxy() {
    // Answers any path, since a proxied request carries a full address that no single handler
    // would match. The two body texts, here and at the origin, tell a test which route a request
    // took.
    proxy.on_other([](const Request& r) {
      if (r.method == "CONNECT") return Response::text(403, "no tunnels here");
      return Response::text(200, "via proxy");
    });
    origin.on("/o", Response::text(200, "direct"));
  }
  LoopbackServer proxy;
  LoopbackServer origin;
};

TEST_F(Proxy, EachVariableSpellingRoutesPlainHttp) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, proxy.url(""));
    // The proxy's count runs on through the rounds, so each round checks for one more than it
    // started with.
    const std::size_t before = proxy.request_count();
    auto response = make_client().get(origin.url("/o"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->body, "via proxy");
    ASSERT_EQ(proxy.request_count(), before + 1);
    const Request r = proxy.requests().back();
    // A proxy is sent the full address as the target, where the origin itself would be sent just
    // /o.
    EXPECT_EQ(r.target, origin.url("/o"));
    EXPECT_EQ(r.header("User-Agent"), std::string("NorwenLauncher/") + kLauncherVersion);
  }
  EXPECT_EQ(origin.request_count(), 0u);
}

TEST_F(Proxy, EachVariableSpellingRoutesHttpsThroughATunnel) {
  // The origin speaks no TLS, which does not matter: the request gets no further than the proxy's
  // answer to CONNECT.
  const std::string https_url = "https://localhost:" + std::to_string(origin.port()) + "/o";
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(name);
    ScopedEnv env(name, proxy.url(""));
    const std::size_t before = proxy.request_count();
    auto response = make_client().get(https_url);
    // The proxy refuses the tunnel; what matters is that it was asked.
    ASSERT_FALSE(response);
    // The proxy's 403 is not passed off as the site's response. The request fails, and the message
    // names the address asked for, not the proxy.
    EXPECT_EQ(response.error().description, "error sending request for url (" + https_url + ")");
    ASSERT_EQ(proxy.request_count(), before + 1);
    const Request r = proxy.requests().back();
    EXPECT_EQ(r.method, "CONNECT");
    // CONNECT takes only a host and port; the scheme and path stay out of what the proxy sees.
    EXPECT_EQ(r.target, "localhost:" + std::to_string(origin.port()));
  }
}

TEST_F(Proxy, ProxyOfTheOtherSchemeIsNotUsed) {
  ScopedEnv env("HTTPS_PROXY", proxy.url(""));
  auto response = make_client().get(origin.url("/o"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(Proxy, NoProxyListBypassesTheProxy) {
  struct Case {
    const char* variable;
    const char* list;
  };
  // The list is tried under both spellings, as a single host, as a later entry after a comma and a
  // space, and as a star that matches every host.
  const Case cases[] = {{"NO_PROXY", "127.0.0.1"},
                        {"no_proxy", "127.0.0.1"},
                        {"NO_PROXY", "example.invalid, 127.0.0.1"},
                        {"no_proxy", "*"}};
  ScopedEnv env("HTTP_PROXY", proxy.url(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.list);
    ScopedEnv bypass(c.variable, std::string(c.list));
    auto response = make_client().get(origin.url("/o"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->body, "direct");
  }
  // Checked before the last request below, which does go through the proxy and would raise the
  // count.
  EXPECT_EQ(proxy.request_count(), 0u);
  // A list that does not name the host leaves the proxy in use.
  ScopedEnv other("NO_PROXY", std::string("example.invalid"));
  auto response = make_client().get(origin.url("/o"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->body, "via proxy");
}

}  // namespace
}  // namespace norwen::testing
