// HTTPS: verification against roots, a test CA handed in by the test only,
// the TLS version floor and HTTP/2 by ALPN.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "http_test_util.h"
#include "lib/commands.h"
#include "lib/http_client.h"
#include "platform/http_engine.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"

namespace norwen::testing {
namespace {

using platform::HttpPhase;

// Each test gets its own certificates in a temporary directory. Whether the client trusts their CA
// depends on the options passed to get(): trusting() names the CA file, short_limits() does not.
class Tls : public HttpTest {
 protected:
  Tls() : certs(make_test_certificates(dir.path())) {}

  // Offers only http/1.1 by ALPN; the HTTP/2 tests use Http2Server instead.
  TlsSettings settings(int min_version = 0, int max_version = 0) const {
    return {certs.server_chain, certs.server_key, min_version, max_version, {"http/1.1"}};
  }
  EngineOptions trusting() const {
    EngineOptions options = short_limits();
    // Handshakes that must succeed get room: under sanitizers on a busy
    // machine one can take longer than the short limit.
    options.metadata_total_timeout = std::chrono::seconds(20);
    options.test_ca_file = certs.ca_certificate.string();
    return options;
  }
  static platform::HttpResult<HttpResponse> get(const EngineOptions& options,
                                                const std::string& url) {
    auto client = metadata_client(options);
    EXPECT_TRUE(client) << client.error().text();
    return client->get(url);
  }

  // Must stay declared before certs, whose initializer writes into this directory; members are
  // initialized in declaration order.
  TempDir dir;
  TestCertificates certs;
};

TEST_F(Tls, TestCaHandedInIsTrusted) {
  LoopbackServer server(settings());
  server.on("/m", Response::text(200, "secure"));
  // The certificate covers both the name and the address, so both URLs must verify.
  for (const std::string& url : {server.localhost_url("/m"), server.url("/m")}) {
    SCOPED_TRACE(url);
    auto response = get(trusting(), url);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->body, "secure");
  }
  ASSERT_EQ(server.request_count("/m"), 2u);
  EXPECT_EQ(server.requests()[0].version, "HTTP/1.1");  // what the server offered by ALPN
}

TEST_F(Tls, UnknownIssuerIsRefusedBeforeAnyRequest) {
  LoopbackServer server(settings());
  server.on("/m", Response::text(200, "secure"));
  // Passes short_limits(), so nothing tells the client about the test CA.
  auto response = get(short_limits(), server.localhost_url("/m"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().phase, HttpPhase::send);
  EXPECT_EQ(response.error().description,
            "error sending request for url (" + server.localhost_url("/m") + ")");
  // No request counted shows that the client gave up before sending one.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Tls, NameMismatchIsRefused) {
  LoopbackServer server(settings());
  // The certificate names localhost and 127.0.0.1 only.
  const std::string url = "https://127.0.0.2:" + std::to_string(server.port()) + "/m";
  // The CA is trusted here, so an unknown issuer cannot be the reason for the refusal.
  auto response = get(trusting(), url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().description, "error sending request for url (" + url + ")");
}

// Completes a TLS 1.1 handshake with `port`; the control that shows the
// server really speaks TLS 1.1.
bool tls11_handshake(std::uint16_t port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Recent OpenSSL versions refuse TLS 1.1 at their default security level; level 0 permits it.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
  // Only the protocol version matters to this control, so the certificate goes unchecked.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Short-circuits: no handshake is tried when the TCP connect failed.
  ok = ok && SSL_connect(ssl) == 1 && SSL_version(ssl) == TLS1_1_VERSION;
  // OpenSSL allows a shutdown only after a completed handshake.
  if (ok) SSL_shutdown(ssl);
  // SSL_set_fd does not hand over the descriptor, so it still needs its own close after this.
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

TEST_F(Tls, ServerOfferingOnlyTls11IsRefused) {
  LoopbackServer server(settings(TLS1_1_VERSION, TLS1_1_VERSION));
  server.on("/m", Response::text(200, "old"));
  // Without this control, a server unable to speak TLS 1.1 at all would produce a refusal too, and
  // the test would prove nothing about the version floor.
  ASSERT_TRUE(tls11_handshake(server.port()));
  auto response = get(trusting(), server.localhost_url("/m"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().phase, HttpPhase::send);
  EXPECT_EQ(response.error().description,
            "error sending request for url (" + server.localhost_url("/m") + ")");
  // Still 0 after the control, which shakes hands but sends no HTTP request.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Tls, Tls12AndTls13AreAccepted) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    // Lower and upper bound are the same, so each pass proves one version; with a range, the two
    // ends would simply settle on the higher.
    LoopbackServer server(settings(version, version));
    server.on("/m", Response::text(200, "fine"));
    auto response = get(trusting(), server.localhost_url("/m"));
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->body, "fine");
  }
}

TEST_F(Tls, Http2IsNegotiatedWhereTheServerOffersIt) {
  TempDir docroot;
  write_file(docroot.path() / "manifest.json", "{\"h2\":true}");
  Http2Server server(docroot.path(), certs.server_key, certs.server_chain,
                     dir.path() / "nghttpd.log");
  ASSERT_TRUE(server.running()) << "nghttpd did not start";
  // nghttpd speaks nothing but HTTP/2, so an answer means it was negotiated.
  auto response = get(trusting(), server.url("/manifest.json"));
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"h2\":true}");
  // The verbose log shows the header fields as the server received them, not as the client meant
  // to send them.
  const std::string log = server.log();
  EXPECT_NE(log.find(":path: /manifest.json"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("user-agent: NorwenLauncher/") + kLauncherVersion),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("accept-encoding: gzip, deflate"), std::string::npos) << log;
}

TEST_F(Tls, AHeldStreamLetsTheOthersOnItsConnectionGoOn) {
  // Over HTTP/2 every transfer shares one connection: holding one stream
  // past the read limit must neither stall the others nor lose its bytes.
  TempDir docroot;
  // 2 << 20 is 2,097,152 bytes, enough to arrive in many pieces. i * 13 alone repeats every 256
  // bytes; i / 1000 shifts the pattern, so lost or swapped pieces show. Bytes 0 and 256 are both
  // 0, but byte 1024 is 1.
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + i / 1000);
  write_file(docroot.path() / "big", big);
  write_file(docroot.path() / "small", "small");
  Http2Server server(docroot.path(), certs.server_key, certs.server_chain,
                     dir.path() / "nghttpd.log");
  ASSERT_TRUE(server.running()) << "nghttpd did not start";
  auto client = download_client(trusting());
  ASSERT_TRUE(client) << client.error().text();
  ManualClock clock;
  auto engine = platform::HttpEngine::create(client->transport(), clock);
  ASSERT_TRUE(engine) << engine.error().description;
  // A loop asleep on the old time would not notice the jump, so each advance wakes it. The
  // callback holds a raw engine pointer and is cleared before the engine goes.
  clock.on_advance([e = engine->get()] { e->wake(); });
  LoopRounds rounds(**engine);
  // The flags shared between the callbacks and the holder thread are atomic. The strings and
  // failures are plain, because the holder never touches them and the checks read them after run()
  // returns.
  std::atomic<bool> held{true};
  std::atomic<bool> paused{false};
  std::string body, small;
  std::optional<platform::HttpFailure> failure, small_failure;
  bool small_done_while_held = false;
  std::atomic<bool> small_done{false};
  platform::HttpTransferCallbacks big_callbacks;
  int pieces_while_held = 0;
  big_callbacks.on_data = [&](std::string_view piece) {
    if (held.load()) ++pieces_while_held;
    body.append(piece);
    return true;
  };
  big_callbacks.on_done = [&](const auto& f) { failure = f; };
  // Setting paused tells the holder that the engine has asked about this stream and been told to
  // wait. While held is true no piece may reach on_data, which pieces_while_held checks.
  big_callbacks.hold = [&] {
    if (held.load()) paused = true;
    return held.load();
  };
  platform::HttpTransferCallbacks small_callbacks;
  small_callbacks.on_data = [&](std::string_view piece) {
    small.append(piece);
    return true;
  };
  // small_done is set last, since the holder may clear held as soon as it sees it. Were the small
  // transfer stalled, the holder would give up after about 10 s and clear held, and
  // small_done_while_held would end up false.
  small_callbacks.on_done = [&](const auto& f) {
    small_failure = f;
    small_done_while_held = held.load();
    small_done = true;
  };
  const auto id = (*engine)->add_transfer({.url = server.url("/big")}, std::move(big_callbacks));
  (*engine)->add_transfer({.url = server.url("/small")}, std::move(small_callbacks));
  // Once the stream has paused and the other one is done, time passes the read limit and the loop
  // checks its limits with it; then another thread lets the stream go.
  std::thread holder([&] {
    for (int i = 0; i < 10'000 && !(paused.load() && small_done.load()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // 600 ms plus 1 s moves the clock 1600 ms, well past the read limit.
    clock.advance(short_limits().download_read_timeout + std::chrono::seconds(1));
    // held stays true through this round, so the limits are checked against a stream that is still
    // on hold.
    rounds.wait_whole_round();
    // Cleared before let_go(), so that the engine gets false if it asks hold again.
    held = false;
    (*engine)->let_go(id);
  });
  (*engine)->run();
  // The thread uses the clock, the rounds and the engine by reference, so it must end before they
  // are torn down.
  holder.join();
  clock.on_advance(nullptr);
  EXPECT_EQ(failure, std::nullopt);
  // Compared inside EXPECT_TRUE so that a mismatch prints a size, not 2 MiB of bytes.
  EXPECT_TRUE(body == big) << body.size() << " bytes";
  EXPECT_EQ(pieces_while_held, 0);
  EXPECT_EQ(small_failure, std::nullopt);
  EXPECT_EQ(small, "small");
  EXPECT_TRUE(small_done_while_held);
}

}  // namespace
}  // namespace norwen::testing
