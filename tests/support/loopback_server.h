// A scripted HTTP/1.1 server on 127.0.0.1 for the network tests. Each route
// answers with a Response that says what to send and how to misbehave; every
// request that arrives is recorded so that tests can assert on it.
//
//   LoopbackServer server;
//   server.on("/manifest.json", Response::text(200, "{...}"));
//   server.on("/slow", [](const Request&) { Response r; r.stall_after_bytes = 10; return r; });
//   fetch(server.url("/manifest.json"));
//   EXPECT_EQ(server.request_count("/manifest.json"), 1u);
//
// The server listens on an ephemeral port, accepts on its own thread and
// serves each connection on a thread of its own (keep-alive is honoured).
// Stalls end early when the server stops, so destruction is always prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace norwen::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived.
struct Request {
  std::string method;
  std::string target;   // as on the request line: "/a?b" or "http://host/a" through a proxy
  std::string path;     // target without its query
  std::string version;  // "HTTP/1.1"
  Headers headers;      // in arrival order, names as sent
  std::uint64_t connection = 0;  // which accepted connection carried it (1, 2, ...)

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request's head, without its final blank line, read into a Request
// (connection left 0); nothing when its first line is not
// "METHOD TARGET VERSION".
std::optional<Request> parse_request_head(std::string_view head);

// What to answer, and how.
struct Response {
  enum class Encoding {
    identity,
    gzip,         // body compressed as gzip, "Content-Encoding: gzip"
    deflate,      // body compressed as zlib data, "Content-Encoding: deflate"
    raw_deflate,  // body compressed as headerless deflate, "Content-Encoding: deflate"
  };

  int status = 200;
  std::string reason;  // empty: a standard phrase for common codes, else "Status"
  Headers headers;     // sent as given, after the status line
  std::string body;    // before encoding
  Encoding encoding = Encoding::identity;

  // Framing. By default "Content-Length" is the length of the sent bytes.
  bool chunked = false;                         // "Transfer-Encoding: chunked" instead
  bool close_delimited = false;                 // no length at all; closing ends the body
  std::optional<std::uint64_t> content_length;  // announce this length instead

  // Misbehaviour, in the order it can strike.
  bool close_before_head = false;                  // accept the request, then hang up
  std::chrono::milliseconds delay_before_head{0};  // wait before sending the head
  std::optional<std::size_t> stall_after_bytes;    // stop sending after this many body bytes
  std::chrono::milliseconds stall_for = std::chrono::hours(1);  // then resume (or until stop)
  std::optional<std::size_t> drop_after_bytes;    // hang up after this many body bytes
  std::size_t trickle_bytes = 0;                  // send the body in pieces of this size...
  std::chrono::milliseconds trickle_interval{0};  // ...one piece per interval
  // Send the (non-empty) body over and over until the peer hangs up or the
  // server stops; use with chunked or close_delimited framing.
  bool endless = false;

  // A plain answer with "Content-Type: text/plain" left out on purpose: the
  // client never looks at the content type.
  static Response text(int status, std::string body);
  // A redirect answer with a Location header.
  static Response redirect(int status, std::string location);
};

using Handler = std::function<Response(const Request&)>;

// Answers as a static file server does for `body` with the entity tag `etag`
// (quoted, as sent: "\"v1\""): 304 with the ETag when If-None-Match names it
// (or is "*"); for a single "bytes=" Range (first-last, first-, -suffix),
// 206 with its Content-Range, or 416 with "bytes */<size>" when it starts
// past the end; unless an If-Range names another tag, which, like no Range
// or a list of several, gets the whole body: 200 with the ETag.
Handler static_file(std::string body, std::string etag);

// Settings for a TLS listener. Files are PEM.
struct TlsSettings {
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
  int min_version = 0;  // an OpenSSL TLS1_x_VERSION; 0 leaves the library default
  int max_version = 0;
  // Protocols offered by ALPN, in preference order ("http/1.1"). Empty: no ALPN.
  std::vector<std::string> alpn;
};

class LoopbackServer {
 public:
  // Starts listening at once; plain HTTP, or TLS when settings are given.
  LoopbackServer();
  explicit LoopbackServer(TlsSettings tls);
  // Stops: wakes every stall, closes every connection, joins every thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https:// for a TLS server).
  std::string url(std::string_view path) const;
  // Same, with "localhost" as host (for certificates and NO_PROXY tests).
  std::string localhost_url(std::string_view path) const;

  // Routes match the request's path exactly. A later call replaces an
  // earlier one for the same path.
  void on(const std::string& path, Response response);
  void on(const std::string& path, Handler handler);
  // The responses in turn, one per request; the last one repeats.
  void on_sequence(const std::string& path, std::vector<Response> responses);
  // Answers every request that no route matches (default: 404).
  void on_other(Handler handler);
  // A chain `prefix`1 → `prefix`2 → ... → `prefix`n, each a 302 to the next,
  // the last one redirecting to `final_location`.
  void redirect_chain(const std::string& prefix, int hops, const std::string& final_location);

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;
  std::uint64_t connection_count() const;
  // Body bytes written to peers so far, over all connections (before any
  // chunk framing), each piece counted once its write has returned.
  std::uint64_t body_bytes_sent() const { return body_bytes_sent_; }
  // Blocks until `count` requests have arrived or `timeout` passed; true on
  // the former.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection;
  class Stream;

  void start();
  void accept_loop();
  void serve(Connection* connection);
  // False when the connection should close afterwards.
  bool answer(Stream& stream, const Request& request);
  Response pick(const Request& request);
  // Sleeps for `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d);

  std::optional<TlsSettings> tls_settings_;
  void* tls_context_ = nullptr;  // SSL_CTX*, kept opaque so tests need no OpenSSL headers

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Handler> routes_;
  Handler other_;
  std::vector<Request> requests_;
  std::uint64_t connections_ = 0;
  std::list<std::unique_ptr<Connection>> live_;
  std::atomic<std::uint64_t> body_bytes_sent_{0};
};

// Files for a TLS test: a fresh CA, and a server certificate signed by it
// for "localhost" and 127.0.0.1.
struct TestCertificates {
  std::filesystem::path ca_certificate;  // hand this to the client as its test CA
  std::filesystem::path server_chain;    // server certificate (PEM)
  std::filesystem::path server_key;      // its private key (PEM)
};

// Writes a new CA and server certificate into `dir`. Fails the current test
// (and returns empty paths) when OpenSSL refuses.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

}  // namespace norwen::testing
