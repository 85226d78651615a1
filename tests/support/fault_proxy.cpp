/*
 * Stands between a client and a server on the loopback address, passing requests on or answering
 * them with an error, cutting bodies short, or holding them at a byte total. One thread accepts
 * connections and starts another for each, which reads a single request head, logs it, asks for
 * its fate and relays the answer. The log, the live connections, the counters and the up flag are
 * shared under one mutex. Going down shuts the sockets to wake blocked threads, then joins them
 * without the lock; coming up listens again on the same port.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/ascii.h"

namespace norwen::testing {
namespace {

// Writes all of `data`; false when the peer is gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. A send may take only part of the data, hence the loop.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what is there, up to `size`; 0 at the end or on an error.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// These headers concern one connection only. They are dropped because the proxy adds its own
// Connection: close towards the server.
bool hop_by_hop(std::string_view name) {
  return equals_ignoring_ascii_case(name, "Connection") ||
         equals_ignoring_ascii_case(name, "Keep-Alive") ||
         equals_ignoring_ascii_case(name, "Proxy-Connection");
}

// The status of a response head and the length it announces, if any.
struct ResponseHead {
  int status = 0;
  std::optional<std::uint64_t> length;
};

// Takes the head without its closing blank line. From "HTTP/1.1 206 Partial Content" the three
// characters after the first space give 206; without a space the status stays 0.
ResponseHead read_response_head(std::string_view head) {
  ResponseHead out;
  const std::size_t sp = head.find(' ');
  if (sp != std::string_view::npos)
    out.status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
  // Starting at the first line break skips the status line. The last header has no break after it,
  // so it runs to the end of the head.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(
        at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equals_ignoring_ascii_case(line.substr(0, colon), "Content-Length")) {
      out.length = std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
    }
  }
  return out;
}

}  // namespace

FaultProxy::FaultProxy(std::uint16_t server_port) : server_port_(server_port) {
  if (!listen_on(0)) ADD_FAILURE() << "the proxy cannot listen on 127.0.0.1";
}

FaultProxy::~FaultProxy() {
  go_down();
}

std::string FaultProxy::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FaultProxy::set_fault(Decide decide) {
  std::lock_guard lock(mutex_);
  decide_ = std::move(decide);
}

std::vector<ProxiedRequest> FaultProxy::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool FaultProxy::listen_on(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The port's earlier connections linger in TIME_WAIT after a restart.
  const int on = 1;
  // Needed for come_up, which binds the same port again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the system choose, and getsockname reads back which port it was.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 128) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return false;
  }
  // The thread starts under the lock, so acceptor_ and up_ are both set before go_down can look at
  // them.
  std::lock_guard lock(mutex_);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
  up_ = true;
  acceptor_ = std::thread([this, fd] { accept_loop(fd); });
  return true;
}

// The total counts body bytes over all connections since the proxy was made, not those of one
// answer; going down does not reset the count.
void FaultProxy::hold_at(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  hold_at_ = total;
  held_ = false;
}

// Gives false when the time runs out before a transfer has reached the total.
bool FaultProxy::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_; });
}

std::uint64_t FaultProxy::body_bytes() const {
  std::lock_guard lock(mutex_);
  return body_bytes_;
}

void FaultProxy::come_up() {
  if (!listen_on(port_)) ADD_FAILURE() << "the proxy cannot listen again on port " << port_;
}

// Does nothing when already down, so the destructor may follow an explicit call.
void FaultProxy::go_down() {
  std::thread acceptor;
  std::list<std::unique_ptr<Connection>> connections;
  int listen_fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!up_) return;
    up_ = false;
    hold_at_.reset();
    held_ = false;
    changed_.notify_all();
    // Wakes the acceptor and every transfer; their threads see the sockets end.
    shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : live_) {
      if (c->client >= 0) shutdown(c->client, SHUT_RDWR);
      if (c->server >= 0) shutdown(c->server, SHUT_RDWR);
    }
    acceptor = std::move(acceptor_);
    // Moving the list leaves each Connection where it is on the heap, so the raw pointers held by
    // the serving threads stay valid until the joins.
    connections = std::move(live_);
    live_.clear();
    listen_fd = listen_fd_;
    listen_fd_ = -1;
  }
  // Joined without the lock, as the threads need it to finish. The listening socket is closed only
  // afterwards, so its number cannot be reused while the acceptor still waits on it.
  if (acceptor.joinable()) acceptor.join();
  for (auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  close(listen_fd);
}

void FaultProxy::accept_loop(int listen_fd) {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    // A connection accepted just as the proxy went down is closed here, because go_down has
    // already taken the list and would never join its thread.
    if (!up_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Finished threads are collected at the next accept. Joining under the lock cannot deadlock:
    // `done` is set as the thread's last act under that same lock.
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    auto c = std::make_unique<Connection>();
    c->client = fd;
    Connection* raw = c.get();
    live_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] { serve(raw); });
  }
}

// `change` runs with the mutex held, so it must not call a method that locks it. Entries are named
// by index because the log may grow and move them.
void FaultProxy::note(std::size_t entry, const std::function<void(ProxiedRequest&)>& change) {
  std::lock_guard lock(mutex_);
  change(log_[entry]);
}

void FaultProxy::serve(Connection* c) {
  std::string buffer;
  char block[16384];
  std::size_t end = std::string::npos;
  // Stops at the blank line, at the end of input, or once more than 64 KiB have come without one;
  // in the last two cases nothing is logged or answered.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() <= 65536) {
    const std::size_t got = read_some(c->client, block, sizeof block);
    if (got == 0) break;
    buffer.append(block, got);
  }
  std::optional<Request> request;
  if (end != std::string::npos)
    request = parse_request_head(std::string_view(buffer).substr(0, end));
  if (request) {
    std::size_t entry = 0;
    Decide decide;
    {
      std::lock_guard lock(mutex_);
      entry = log_.size();
      log_.push_back({*request});
      decide = decide_;
    }
    // Called without the lock, so the callback may itself use log(). `entry` is the number of
    // requests logged before this one, 0 for the first.
    const ProxyFate fate = decide ? decide(*request, entry) : ProxyFate{};
    // A nonzero status is answered here and the server is never contacted.
    if (fate.status != 0) {
      const std::string reason = fate.status == 503 ? "Service Unavailable" : "Error";
      send_all(c->client, "HTTP/1.1 " + std::to_string(fate.status) + " " + reason +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      note(entry, [&](ProxiedRequest& p) { p.status = fate.status; });
    } else {
      std::string head = request->method + " " + request->target + " " + request->version + "\r\n";
      for (const auto& [name, value] : request->headers) {
        if (!hop_by_hop(name)) head += name + ": " + value + "\r\n";
      }
      // Asking the server to close makes the end of its stream mark the end of the answer, which
      // relay needs when no length is announced.
      head += "Connection: close\r\n\r\n";
      relay(c, entry, head, fate);
    }
  }
  // Closing and clearing the descriptors under the lock keeps go_down from shutting down a number
  // that has since been given to another socket.
  std::lock_guard lock(mutex_);
  for (int* fd : {&c->client, &c->server}) {
    if (*fd < 0) continue;
    shutdown(*fd, SHUT_RDWR);
    close(*fd);
    *fd = -1;
  }
  c->done = true;
}

// Passes the head on at once, then the body piece by piece, and logs how much went through and
// whether that was all of it.
void FaultProxy::relay(Connection* c, std::size_t entry, const std::string& head,
                       const ProxyFate& fate) {
  const int server = connect_loopback(server_port_);
  {
    std::lock_guard lock(mutex_);
    c->server = server;
    // Gone down between the request and now: the shutdown missed this socket.
    if (!up_ && server >= 0) shutdown(server, SHUT_RDWR);
  }
  if (server < 0 || !send_all(server, head)) return;
  std::string buffer;
  char block[65536];
  std::size_t end = std::string::npos;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos && buffer.size() <= 65536) {
    const std::size_t got = read_some(server, block, sizeof block);
    if (got == 0) break;
    buffer.append(block, got);
  }
  if (end == std::string::npos) {
    note(entry, [](ProxiedRequest& p) { p.cut = true; });
    return;
  }
  const ResponseHead answer = read_response_head(std::string_view(buffer).substr(0, end));
  note(entry, [&](ProxiedRequest& p) { p.status = answer.status; });
  if (!send_all(c->client, std::string_view(buffer).substr(0, end + 4))) return;
  std::uint64_t limit = ~std::uint64_t{0};
  // Without an announced length there is nothing to take a share of, so the limit stays at its
  // maximum. A cut at 0.5 of 1001 bytes gives 500.
  if (fate.cut_at && answer.length) {
    limit =
        static_cast<std::uint64_t>(std::floor(*fate.cut_at * static_cast<double>(*answer.length)));
  }
  std::uint64_t passed = 0;
  std::string pending = buffer.substr(end + 4);
  bool whole = false;
  for (;;) {
    if (pending.empty()) {
      const std::size_t got = read_some(server, block, sizeof block);
      if (got == 0) {
        // The server's close ends its answer; short of its length it was cut.
        whole = !answer.length || passed >= *answer.length;
        break;
      }
      pending.assign(block, got);
    }
    // `passed` never exceeds `limit`, so the subtraction cannot wrap.
    std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), limit - passed));
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      // Checked and counted under one lock, so parallel transfers cannot pass the total together.
      // With a hold at 1000, 900 counted and 300 pending, 100 go out and the transfer stops; one
      // arriving later sends 0.
      if (hold_at_ && body_bytes_ + take >= *hold_at_) {
        take = static_cast<std::size_t>(*hold_at_ - std::min(*hold_at_, body_bytes_));
        hold = true;
      }
      body_bytes_ += take;
    }
    if (take > 0 && !send_all(c->client, std::string_view(pending).substr(0, take))) break;
    passed += take;
    pending.erase(0, take);
    if (hold) {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Only going down ends the hold. `whole` is still false then, so a held answer is logged as
      // cut.
      changed_.wait(lock, [&] { return !up_; });
      break;
    }
    if (passed >= limit) {
      // A cut at 1.0 reaches the limit with the full length passed, which counts as whole.
      whole = answer.length && passed >= *answer.length;
      break;
    }
  }
  note(entry, [&](ProxiedRequest& p) {
    p.body_bytes = passed;
    p.cut = !whole;
  });
}

}  // namespace norwen::testing
