#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/ascii.h"

namespace norwen::testing {
namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string standard_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Compresses with zlib; window_bits picks the wrapper (31 gzip, 15 zlib, -15 raw).
std::string compress(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  // deflateBound gives the worst-case size, so one Z_FINISH call can write the whole stream and
  // anything but Z_STREAM_END fails the test. The string is cut to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// answer() labels both the zlib-wrapped and the raw form as "deflate", so a client can be tried
// with either under the same header.
std::string encode(const Response& r) {
  switch (r.encoding) {
    case Response::Encoding::identity:
      return r.body;
    case Response::Encoding::gzip:
      return compress(r.body, 31);
    case Response::Encoding::deflate:
      return compress(r.body, 15);
    case Response::Encoding::raw_deflate:
      return compress(r.body, -15);
  }
  return r.body;
}

}  // namespace

// The first of several equal names wins. An absent header gives nullopt, one present without a
// value gives an empty string.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::redirect(int status, std::string location) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::optional<Request> parse_request_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  request.path = request.target.substr(0, request.target.find('?'));
  while (line_end != std::string_view::npos) {
    std::size_t next = head.find("\r\n", line_end + 2);
    std::string_view h =
        head.substr(line_end + 2,
                    next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
    line_end = next;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
  }
  return request;
}

namespace {

// The bytes a single "bytes=" range asks of a body of `size`: first and
// count, or empty when it is no single byte range. `satisfiable` is false
// for one that starts at or past the end.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool satisfiable = true;
};

std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || value.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
      return std::nullopt;
    }
    return std::strtoull(std::string(digits).c_str(), nullptr, 10);
  };
  const auto first = number(value.substr(0, dash));
  const auto last = number(value.substr(dash + 1));
  if (!first) {  // a suffix: the last n bytes
    if (!last || *last == 0) return std::nullopt;
    const std::uint64_t n = std::min(*last, size);
    return ByteRange{size - n, n, n > 0};
  }
  if (last && *last < *first) return std::nullopt;
  if (*first >= size) return ByteRange{*first, 0, false};
  const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return ByteRange{*first, end - *first + 1, true};
}

}  // namespace

Handler static_file(std::string body, std::string etag) {
  return [body = std::move(body), etag = std::move(etag)](const Request& request) {
    const std::string size = std::to_string(body.size());
    if (auto match = request.header("If-None-Match"); match && (*match == etag || *match == "*")) {
      Response r = Response::text(304, "");
      r.headers.emplace_back("ETag", etag);
      return r;
    }
    auto range = request.header("Range");
    auto if_range = request.header("If-Range");
    std::optional<ByteRange> bytes;
    if (range && (!if_range || *if_range == etag)) bytes = parse_range(*range, body.size());
    if (bytes && !bytes->satisfiable) {
      Response r = Response::text(416, "");
      r.headers.emplace_back("Content-Range", "bytes */" + size);
      return r;
    }
    Response r = Response::text(200, body);
    r.headers.emplace_back("ETag", etag);
    if (bytes) {
      r.status = 206;
      r.body = body.substr(bytes->first, bytes->count);
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(bytes->first) + "-" +
                                                  std::to_string(bytes->first + bytes->count - 1) +
                                                  "/" + size);
    }
    return r;
  };
}

// Shared by the acceptor, the connection's own thread and the destructor. done is read and written
// under mutex_, and once it is true fd is closed and must not be touched again.
struct LoopbackServer::Connection {
  int fd = -1;
  std::uint64_t id = 0;
  std::thread thread;
  bool done = false;
};

// A connection's byte stream: the socket itself or TLS over it.
class LoopbackServer::Stream {
 public:
  // Takes ownership of ssl, which is null for plain HTTP, but only borrows fd; serve() closes
  // that.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Bytes read, or 0 on end of stream or error.
  std::size_t read_some(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    for (;;) {
      ssize_t got = recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        // MSG_NOSIGNAL below covers only the plain path. OpenSSL writes to the socket itself, so
        // this call relies on start() having ignored SIGPIPE.
        int put = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (put <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(put));
        continue;
      }
      ssize_t put = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

LoopbackServer::LoopbackServer() {
  start();
}

// The context must be complete before start(), because connection threads read tls_context_
// without a lock.
LoopbackServer::LoopbackServer(TlsSettings tls) : tls_settings_(std::move(tls)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    ADD_FAILURE() << "SSL_CTX_new failed";
  } else {
    const TlsSettings& t = *tls_settings_;
    if (t.max_version != 0 && t.max_version < TLS1_2_VERSION) {
      // OpenSSL 3 refuses TLS 1.0 and 1.1 above security level 0.
      SSL_CTX_set_security_level(ctx, 0);
    }
    // A version of 0 leaves OpenSSL's own default bound in place.
    if (t.min_version != 0) SSL_CTX_set_min_proto_version(ctx, t.min_version);
    if (t.max_version != 0) SSL_CTX_set_max_proto_version(ctx, t.max_version);
    if (SSL_CTX_use_certificate_chain_file(ctx, t.certificate_chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, t.private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      ADD_FAILURE() << "cannot load the test server's certificate or key";
    }
    if (!t.alpn.empty()) {
      SSL_CTX_set_alpn_select_cb(
          ctx,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void* arg) -> int {
            // The server's preference wins among what the client offers.
            const auto* offered = static_cast<const std::vector<std::string>*>(arg);
            for (const std::string& want : *offered) {
              // The client's list is a run of names, each after a one-byte length. For 2 "h2" 8
              // "http/1.1", a wanted "http/1.1" fails at i = 0 (length 2), i moves to 3, and the
              // match there sets out to in + 4.
              for (unsigned int i = 0; i < inlen;) {
                unsigned int len = in[i];
                // A length that runs past the list ends the scan before any byte beyond it is
                // read.
                if (i + 1 + len > inlen) break;
                if (len == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
                  *out = in + i + 1;
                  *outlen = static_cast<unsigned char>(len);
                  return SSL_TLSEXT_ERR_OK;
                }
                i += 1 + len;
              }
            }
            // With no common protocol the handshake still goes on, just without ALPN.
            return SSL_TLSEXT_ERR_NOACK;
          },
          &tls_settings_->alpn);
    }
    tls_context_ = ctx;
  }
  start();
}

void LoopbackServer::start() {
  // Peers that hang up mid-answer must not kill the test program.
  signal(SIGPIPE, SIG_IGN);
  // Installed before the acceptor exists, so pick() has a handler to fall back on from the first
  // request.
  on_other([](const Request&) { return Response::text(404, "not found"); });

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "socket failed";
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below, so servers
  // running side by side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses listen_fd_ at once. After an earlier return there is no
  // thread, which is why the destructor tests joinable().
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes the acceptor and every reader; their threads close the sockets.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : live_) {
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
  }
  // Ends any pause() in progress, so a long delay or stall does not hold up the joins below.
  changed_.notify_all();
  // The acceptor goes first: after it no one adds to live_, so the list can be walked without the
  // lock. Holding the lock here would deadlock, as both kinds of thread need it to finish.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& c : live_) {
    if (c->thread.joinable()) c->thread.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

// path is appended as it stands, so it needs its leading slash.
std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_settings_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::string LoopbackServer::localhost_url(std::string_view path) const {
  return std::string(tls_settings_ ? "https" : "http") + "://localhost:" + std::to_string(port_) +
         std::string(path);
}

void LoopbackServer::on(const std::string& path, Response response) {
  on(path, Handler([response](const Request&) { return response; }));
}

void LoopbackServer::on(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void LoopbackServer::on_sequence(const std::string& path, std::vector<Response> responses) {
  // The counter lives behind a shared_ptr because pick() copies the handler for each request, and
  // all copies must advance the same count. It has its own mutex because handlers run outside
  // mutex_.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(path, Handler([state, responses = std::move(responses)](const Request&) {
       std::lock_guard lock(state->first);
       // The last response repeats: three responses are served as 0, 1, 2, 2 and so on. For an
       // empty list size() - 1 wraps to the largest value, and the check below answers before
       // anything is indexed.
       std::size_t i = std::min(state->second++, responses.size() - 1);
       return responses.empty() ? Response::text(500, "empty sequence") : responses[i];
     }));
}

void LoopbackServer::on_other(Handler handler) {
  std::lock_guard lock(mutex_);
  other_ = std::move(handler);
}

void LoopbackServer::redirect_chain(const std::string& prefix, int hops,
                                    const std::string& final_location) {
  // With prefix "/r" and 3 hops, /r1 leads to /r2, /r2 to /r3, and /r3 to final_location. With 0
  // hops nothing is registered.
  for (int i = 1; i <= hops; ++i) {
    std::string next = i == hops ? final_location : prefix + std::to_string(i + 1);
    on(prefix + std::to_string(i), Response::redirect(302, next));
  }
}

std::vector<Request> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t LoopbackServer::request_count(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Compares the path without its query, so /a?x=1 counts for /a.
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                [&](const Request& r) { return r.path == path; }));
}

// Counts accepted sockets, including those whose TLS handshake fails later.
std::uint64_t LoopbackServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool LoopbackServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers all requests since the start, so ones that came before this call satisfy it
  // at once. False means the timeout passed first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Returns true after the full time and false as soon as the server is stopping. New requests
// notify the same condition variable, but the predicate sends the wait back to sleep.
bool LoopbackServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void LoopbackServer::accept_loop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // A connection accepted while the destructor ran missed its shutdown pass over live_, so it is
    // closed here rather than served.
    if (stopping_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Reap finished connections so long tests do not pile up threads.
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = ++connections_;
    // The thread keeps this pointer. The object sits behind a unique_ptr, so its address holds
    // while live_ grows or shrinks.
    Connection* raw = c.get();
    live_.push_back(std::move(c));
    // Assigned while mutex_ is held. serve() needs that lock to set done, so nobody can find a
    // finished connection whose thread member is not yet filled in.
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

void LoopbackServer::serve(Connection* connection) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_context_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    ok = ssl != nullptr && SSL_set_fd(ssl, connection->fd) == 1 && SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  {
    Stream stream(connection->fd, ssl);
    std::string buffer;
    char chunk[16384];
    while (ok) {
      std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer.size() > 65536) break;
        std::size_t got = stream.read_some(chunk, sizeof chunk);
        if (got == 0) break;
        buffer.append(chunk, got);
        continue;
      }
      std::optional<Request> parsed = parse_request_head(std::string_view(buffer.data(), end));
      if (!parsed) break;
      Request& request = *parsed;
      request.connection = connection->id;
      std::uint64_t body_length = 0;
      if (auto length = request.header("Content-Length")) {
        body_length = std::strtoull(length->c_str(), nullptr, 10);
      }
      buffer.erase(0, end + 4);
      // Request bodies are read and ignored.
      while (buffer.size() < body_length) {
        std::size_t got = stream.read_some(chunk, sizeof chunk);
        if (got == 0) break;
        buffer.append(chunk, got);
      }
      buffer.erase(0, std::min<std::size_t>(buffer.size(), body_length));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      changed_.notify_all();
      if (!answer(stream, request)) break;
      auto conn = request.header("Connection");
      if (conn && equals_ignoring_ascii_case(*conn, "close")) break;
    }
    if (ssl != nullptr && ok) SSL_shutdown(ssl);
    ERR_clear_error();
  }
  std::lock_guard lock(mutex_);
  shutdown(connection->fd, SHUT_RDWR);
  close(connection->fd);
  connection->done = true;
}

Response LoopbackServer::pick(const Request& request) {
  // The handler is copied out and run without the lock, so it may block, change routes or query
  // the server without stalling other connections.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(request.path);
    handler = it != routes_.end() ? it->second : other_;
  }
  return handler(request);
}

bool LoopbackServer::answer(Stream& stream, const Request& request) {
  Response r = pick(request);
  if (r.close_before_head) return false;
  if (r.delay_before_head.count() > 0 && !pause(r.delay_before_head)) return false;

  const bool no_body = request.method == "HEAD" || r.status == 204 || r.status == 304 ||
                       (r.status >= 100 && r.status < 200);
  std::string body = no_body ? std::string() : encode(r);

  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     (r.reason.empty() ? standard_reason(r.status) : r.reason) + "\r\n";
  for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (r.encoding == Response::Encoding::gzip) head += "Content-Encoding: gzip\r\n";
  if (r.encoding == Response::Encoding::deflate || r.encoding == Response::Encoding::raw_deflate) {
    head += "Content-Encoding: deflate\r\n";
  }
  if (r.close_delimited) {
    head += "Connection: close\r\n";
  } else if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (r.content_length) {
    head += "Content-Length: " + std::to_string(*r.content_length) + "\r\n";
  } else if (r.status != 204 && r.status != 304) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!stream.write_all(head)) return false;
  if (no_body) return true;

  // Counted once written, so that a test that sees the count knows the
  // bytes are on their way to the peer.
  auto send_piece = [&](std::string_view piece) {
    bool written = false;
    if (!r.chunked) {
      written = stream.write_all(piece);
    } else {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      written = stream.write_all(size) && stream.write_all(piece) && stream.write_all("\r\n");
    }
    if (written) body_bytes_sent_ += piece.size();
    return written;
  };

  std::size_t sent = 0;
  bool stalled = false;
  while (sent < body.size()) {
    if (r.drop_after_bytes && sent >= *r.drop_after_bytes) return false;
    if (r.stall_after_bytes && !stalled && sent >= *r.stall_after_bytes) {
      stalled = true;
      if (!pause(r.stall_for)) return false;
    }
    std::size_t n = body.size() - sent;
    if (r.trickle_bytes > 0) n = std::min(n, r.trickle_bytes);
    if (r.drop_after_bytes) n = std::min(n, *r.drop_after_bytes - sent);
    if (r.stall_after_bytes && !stalled) n = std::min(n, *r.stall_after_bytes - sent);
    if (!send_piece(std::string_view(body).substr(sent, n))) return false;
    sent += n;
    if (r.trickle_interval.count() > 0 && sent < body.size() && !pause(r.trickle_interval)) {
      return false;
    }
  }
  while (r.endless && !body.empty()) {
    if (!send_piece(body)) return false;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
  }
  // Limits at or past the end strike after the last byte: a stall or drop
  // that leaves an announced length unfulfilled.
  if (r.stall_after_bytes && !stalled && !pause(r.stall_for)) return false;
  if (r.drop_after_bytes) return false;
  if (r.chunked && !stream.write_all("0\r\n\r\n")) return false;
  return !r.close_delimited;
}

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// value uses OpenSSL's configuration syntax. Some values are worked out from the certificates in
// the context: "hash" needs the subject's public key, and "keyid" needs the issuer's key
// identifier, so both must be set beforehand.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed CA, and issuer_key must then be the same key as key. Otherwise
// the result is a server certificate signed by issuer. Returns null on failure.
X509Ptr make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                         EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Norwen test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Writes the certificate if there is one, otherwise the key, unencrypted.
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write; it
  // also reports errors from flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// dir must already exist, as the files are opened but no directory is made. On failure the test is
// marked failed and all three paths come back empty.
TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    ADD_FAILURE() << "cannot generate test keys";
    return {};
  }
  X509Ptr ca = make_certificate(ca_key.get(), "Norwen Test CA", 1, nullptr, ca_key.get());
  X509Ptr server =
      ca ? make_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get()) : nullptr;
  TestCertificates out{dir / "test-ca.pem", dir / "server.pem", dir / "server-key.pem"};
  // server is also null when the CA could not be made, so this one test covers both. The chain
  // file holds only the server's certificate; clients take the CA from its own file.
  if (!server || !write_pem(out.ca_certificate, ca.get(), nullptr) ||
      !write_pem(out.server_chain, server.get(), nullptr) ||
      !write_pem(out.server_key, nullptr, server_key.get())) {
    ADD_FAILURE() << "cannot create the test certificates";
    return {};
  }
  return out;
}

}  // namespace norwen::testing
