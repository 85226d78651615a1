// An HTTP proxy on 127.0.0.1 in front of a server on another loopback port
// (nginx serving a published release), that spoils what passes the way a
// real network and server do: it answers a request itself with an error
// status, cuts an answer after part of its body, or goes away altogether
// (listener and every connection closed) and comes back on the same port, as
// a restarted server does. Clients use it as the server itself
// (url("/windows/manifest.json")), not as an HTTP_PROXY.
//
// Each request goes to the server on a connection of its own with
// "Connection: close", so the server's answer ends at its close and the
// proxy never has to frame a body; the client's connection ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_server.h"

namespace norwen::testing {

// What becomes of one request.
struct ProxyFate {
  int status = 0;  // answer this status with an empty body instead of asking the server (0: ask)
  // Hang up once this share (0 to 1) of the body as the server announced
  // its length has passed; nothing: pass it whole.
  std::optional<double> cut_at;
};

// One request as the proxy saw it through.
struct ProxiedRequest {
  Request request;               // as the client sent it
  int status = 0;                // what the client got (0: no head at all)
  std::uint64_t body_bytes = 0;  // body bytes passed to the client
  bool cut = false;              // ended by the proxy before the server's end
};

class FaultProxy {
 public:
  // Starts listening at once on a free port.
  explicit FaultProxy(std::uint16_t server_port);
  // Closes every connection and joins every thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;

  // Decides each request's fate from its head and how many requests came
  // before it (0, 1, ...). Called on the connection's thread. Default: pass.
  using Decide = std::function<ProxyFate(const Request&, std::size_t earlier)>;
  void set_fault(Decide decide);

  // Goes away: the port refuses connections and every open one is closed
  // mid-way, as when a server stops. Returns once every connection's thread
  // has ended.
  void go_down();
  // Listens again on the same port.
  void come_up();
  // Lets no more than `total` body bytes pass, counted over every request
  // since the start: a transfer that reaches it holds there until the proxy
  // goes down, which clears the hold. So a test can take the server away in
  // the middle of a body however fast the loopback is.
  void hold_at(std::uint64_t total);
  // Waits until a transfer holds; false when `timeout` passes first.
  bool wait_held(std::chrono::milliseconds timeout);

  // Body bytes passed to clients so far, over every request.
  std::uint64_t body_bytes() const;
  // Every request that reached the proxy, in the order their heads arrived.
  std::vector<ProxiedRequest> log() const;

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  bool listen_on(std::uint16_t port);
  void accept_loop(int listen_fd);
  void serve(Connection* c);
  void relay(Connection* c, std::size_t entry, const std::string& head, const ProxyFate& fate);
  void note(std::size_t entry, const std::function<void(ProxiedRequest&)>& change);
  void close_all(std::unique_lock<std::mutex>& lock);

  std::uint16_t server_port_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  bool up_ = false;
  int listen_fd_ = -1;
  std::thread acceptor_;
  std::list<std::unique_ptr<Connection>> live_;
  Decide decide_;
  std::condition_variable changed_;
  std::vector<ProxiedRequest> log_;
  std::uint64_t body_bytes_ = 0;
  std::optional<std::uint64_t> hold_at_;
  bool held_ = false;
};

}  // namespace norwen::testing
