// The test server's own behaviour, seen through a raw socket so that no
// client library smooths anything over.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace norwen::testing {
namespace {

// Sends `request` and reads until the server closes the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "connect failed";
    return {};
  }
  EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string out;
  char buf[4096];
  // recv gives 0 once the server closes and -1 on an error, and both end the loop. Nothing here
  // times out, so the request must lead the server to close the connection.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// "Connection: close" makes the server hang up after one answer, which is what lets exchange()
// return. Every call therefore uses a connection of its own.
std::string get(const LoopbackServer& server, const std::string& path) {
  return exchange(server.port(), "GET " + path +
                                     " HTTP/1.1\r\nHost: x\r\nX-Probe: one\r\n"
                                     "Connection: close\r\n\r\n");
}

TEST(LoopbackServer, AnswersRouteAndRecordsRequest) {
  LoopbackServer server;
  Response r = Response::text(200, "hello");
  r.headers.emplace_back("X-Extra", "1");
  server.on("/a", r);
  // The query plays no part in matching, so "/a?q=1" reaches the route "/a". The response's own
  // headers come before the framing header, and the test pins that order byte for byte.
  EXPECT_EQ(get(server, "/a?q=1"),
            "HTTP/1.1 200 OK\r\nX-Extra: 1\r\nContent-Length: 5\r\n\r\nhello");
  // No route and no on_other handler match, so the built-in 404 answers. The request is still
  // recorded, hence two requests and two connections below.
  EXPECT_EQ(get(server, "/nothing"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/a?q=1");
  EXPECT_EQ(requests[0].path, "/a");
  // Sent as "X-Probe" and looked up in lower case, to show that names compare without regard to
  // case.
  EXPECT_EQ(requests[0].header("x-probe"), "one");
  EXPECT_EQ(server.request_count("/a"), 1u);
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(LoopbackServer, ShapesTheBody) {
  struct Case {
    const char* name;
    Response response;
    std::string expected;
  };
  // Gives each case the same six-byte body with one thing changed, so the expected lengths below
  // all derive from "abcdef".
  auto with = [](auto change) {
    Response r = Response::text(200, "abcdef");
    change(r);
    return r;
  };
  const Case cases[] = {
      {"chunked", with([](Response& r) {
         r.chunked = true;
         // Six bytes in pieces of four make a chunk of 4 and one of 2, then the zero chunk that
         // ends the body.
         r.trickle_bytes = 4;
       }),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n"},
      {"drop", with([](Response& r) { r.drop_after_bytes = 2; }),
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab"},
      {"announced longer", with([](Response& r) {
         r.content_length = 9;
         // All six bytes go out and the connection then ends three short of the nine announced.
         r.drop_after_bytes = 6;
       }),
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcdef"},
      {"close delimited", with([](Response& r) { r.close_delimited = true; }),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabcdef"},
      {"hang up", with([](Response& r) { r.close_before_head = true; }), ""},
      {"no content", Response::text(204, "ignored"), "HTTP/1.1 204 No Content\r\n\r\n"},
      {"redirect", Response::redirect(301, "/b"),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that no route or connection carries over.
    LoopbackServer server;
    server.on("/x", c.response);
    EXPECT_EQ(get(server, "/x"), c.expected);
  }
}

TEST(LoopbackServer, SequenceRepeatsItsLastAnswer) {
  LoopbackServer server;
  server.on_sequence("/s", {Response::text(503, ""), Response::text(200, "ok")});
  // Twelve characters are "HTTP/1.1 " (9) and the three-digit status.
  EXPECT_EQ(get(server, "/s").substr(0, 12), "HTTP/1.1 503");
  EXPECT_EQ(get(server, "/s").substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(get(server, "/s").substr(0, 12), "HTTP/1.1 200");
}

TEST(LoopbackServer, KeepsConnectionOpenBetweenRequests) {
  LoopbackServer server;
  server.on("/k", Response::text(200, "k"));
  // Both requests are sent before any answer is read, and only the second asks to close. Two
  // answers on one connection show that the first left it open.
  std::string out = exchange(server.port(),
                             "GET /k HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /k HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk"
            "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk");
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.request_count("/k"), 2u);
}

TEST(LoopbackServer, StopEndsAStallAtOnce) {
  // Held by pointer so that the test can destroy the server while the client still waits for its
  // answer.
  auto server = std::make_unique<LoopbackServer>();
  Response r = Response::text(200, "abc");
  r.delay_before_head = std::chrono::hours(1);
  server->on("/stall", r);
  std::string out;
  std::thread client([&] { out = get(*server, "/stall"); });
  // The request must have arrived before the server goes, or the stop would not meet a connection
  // with an answer pending.
  ASSERT_TRUE(server->wait_for_requests(1, std::chrono::seconds(10)));
  server.reset();  // would hang for an hour if the stall ignored the stop
  // `out` is written on the client thread and may be read only after the join.
  client.join();
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace norwen::testing
