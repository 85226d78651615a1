// Bodies read whole (the status document, the manifest) stop at their caps:
// an endless answer fails with the reading-the-body text as soon as the cap
// is passed, long before the time limit, and the client stops receiving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "http_test_util.h"
#include "lib/body_buffer.h"
#include "lib/commands.h"
#include "lib/manifest_fetch.h"
#include "support/loopback_server.h"

namespace norwen::testing {
namespace {

class NullApp : public AppHandle {
 public:
  void emit(std::string_view, const std::string&) override {}
  bool minimize_window(std::string_view) override { return false; }
};

// What a peer may have in flight besides what the client kept: both socket
// buffers on loopback and libcurl's receive buffer. Without a cap the server
// would stream gigabytes before the (long) time limit.
constexpr std::uint64_t kInFlight = 16u << 20;

class BodyLimit : public HttpTest {
 protected:
  BodyLimit() {
    // Only the cap can end an endless body in time; the limit is here so a
    // broken cap fails the test instead of hanging it.
    options.metadata_total_timeout = std::chrono::seconds(60);
    options.status_body_limit = 64 * 1024;
    options.manifest_body_limit = 256 * 1024;
  }

  Result<std::string> status(const Response& response) {
    server.on("/status", response);
    Manifest m;
    m.format = 1;
    m.launch = "game";
    m.status_url = server.url("/status");
    state.lock()->remote = RemoteManifest{m, server.url("/manifest.json")};
    CommandContext ctx{state, app, runtime, options};
    return server_status_command(ctx);
  }
  Result<Manifest> manifest(const Response& response) {
    server.on("/manifest.json", response);
    return fetch_manifest(server.url("/manifest.json"), options);
  }

  static Response endless(std::string piece, bool chunked) {
    Response r = Response::text(200, std::move(piece));
    r.endless = true;
    r.chunked = chunked;
    r.close_delimited = !chunked;
    return r;
  }

  LauncherState state;
  NullApp app;
  Runtime runtime;
  EngineOptions options = short_limits();
  LoopbackServer server;
};

TEST_F(BodyLimit, EndlessBodiesFailAtTheCap) {
  // A status document and a manifest that never end, in both framings.
  const std::string status_piece = "{\"players\":" + std::string(4000, ' ');
  const std::string manifest_piece = "{\"format\":1,\"files\":[" + std::string(4000, ' ');
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "close-delimited");
    const std::uint64_t before = server.body_bytes_sent();
    auto s = status(endless(status_piece, chunked));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "network: request or response body error");
    EXPECT_LT(server.body_bytes_sent() - before, options.status_body_limit + kInFlight);

    const std::uint64_t middle = server.body_bytes_sent();
    auto m = manifest(endless(manifest_piece, chunked));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "bad_manifest: request or response body error");
    EXPECT_LT(server.body_bytes_sent() - middle, options.manifest_body_limit + kInFlight);
  }
}

TEST_F(BodyLimit, TheDefaultStatusCapStopsAnEndlessBody) {
  options = short_limits();
  options.metadata_total_timeout = std::chrono::seconds(60);
  ASSERT_EQ(options.status_body_limit, 1u << 20);
  auto s = status(endless(std::string(16 * 1024, ' '), true));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: request or response body error");
  EXPECT_GE(server.body_bytes_sent(), 1u << 20);
  EXPECT_LT(server.body_bytes_sent(), (1u << 20) + kInFlight);
}

TEST_F(BodyLimit, ABodyOfExactlyTheCapIsRead) {
  // A JSON string of exactly the cap, then one byte more.
  const std::size_t cap = options.status_body_limit;
  const std::string exact = "\"" + std::string(cap - 2, 'a') + "\"";
  auto s = status(Response::text(200, exact));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->size(), cap);

  auto over = status(Response::text(200, exact + " "));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "network: request or response body error");
}

TEST_F(BodyLimit, AnAnnouncedLengthIsOnlyAHint) {
  // Lengths past the cap, or that no buffer could be laid out for: the body
  // is read as it comes and fails where the peer ends it, short of what it
  // announced.
  const std::string text = R"({"format":1,"version":"1","launch":"a","files":[]})";
  for (const std::uint64_t announced : {std::uint64_t{1} << 62, std::uint64_t{300} << 10}) {
    SCOPED_TRACE(announced);
    Response r = Response::text(200, text);
    r.content_length = announced;
    r.drop_after_bytes = text.size();
    auto m = manifest(r);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "bad_manifest: request or response body error");
    auto s = status(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "network: request or response body error");
  }
}

TEST_F(BodyLimit, CompressedBodiesCountByTheirDecodedSize) {
  // A few kilobytes on the wire that inflate far past the caps.
  Response r = Response::text(200, "{\"x\":\"" + std::string(2u << 20, '0') + "\"}");
  r.encoding = Response::Encoding::gzip;
  auto s = status(r);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: request or response body error");
  auto m = manifest(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "bad_manifest: request or response body error");
}

TEST_F(BodyLimit, AFailingManifestStatusIsToldBeforeAnyBodyIsRead) {
  Response r = endless(std::string(4096, 'x'), true);
  r.status = 503;
  auto m = manifest(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "network: HTTP 503 Service Unavailable for manifest");
}

// What a body read whole holds while it arrives: never much more than the
// cap, whether its length was announced, wrongly announced (a gzip answer
// announces its compressed length) or not at all, and the body comes out
// whole with the reader's padding behind it.
TEST(BodyBuffer, HoldsLittleMoreThanTheCapAndComesOutWhole) {
  constexpr std::size_t kCap = 8u << 20;
  const std::string piece(16 * 1024 + 7, 'x');
  for (const std::optional<std::uint64_t> announced :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(611 * 1024),
        std::optional<std::uint64_t>(kCap), std::optional<std::uint64_t>(kCap + 1)}) {
    SCOPED_TRACE(announced ? std::to_string(*announced) : "no length");
    BodyBuffer body(kCap);
    if (announced) body.expect(*announced);
    std::size_t most = 0;
    std::size_t sent = 0;
    while (body.append(piece)) {
      sent += piece.size();
      most = std::max(most, body.held());
    }
    EXPECT_EQ(body.size(), sent);
    EXPECT_GT(sent + piece.size(), kCap);
    EXPECT_LE(most, kCap + BodyBuffer::kSlack + 64);
    // The cap itself is reached exactly.
    EXPECT_TRUE(body.append(std::string(kCap - sent, 'y')));
    EXPECT_FALSE(body.append("z"));
    const std::string whole = body.take();
    ASSERT_EQ(whole.size(), kCap);
    EXPECT_GE(whole.capacity(), kCap + BodyBuffer::kSlack);
    EXPECT_EQ(whole.find_first_not_of('x'), sent);
    EXPECT_EQ(whole.back(), 'y');
  }
  // A body as long as it said is laid out once, in place.
  BodyBuffer exact(kCap);
  exact.expect(3);
  ASSERT_TRUE(exact.append("abc"));
  const std::size_t held = exact.held();
  const std::string abc = exact.take();
  EXPECT_EQ(abc, "abc");
  EXPECT_EQ(abc.capacity(), held);
}

}  // namespace
}  // namespace norwen::testing
