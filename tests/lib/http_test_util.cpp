/*
 * Gives HTTP tests real sockets, a child nghttpd process and control over when an engine's time
 * limits strike. LimitStrike turns LoopbackServer's counters into a condition; JumpWhenReady polls
 * it on its own thread, lets the loops settle and then advances the ManualClock. LoopRounds counts
 * loop rounds through the engine's before-wait hook, so another thread can wait for one. The
 * clocks, servers and engines handed in are held by reference and must outlive these helpers.
 */
#include "http_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/sha256_hex.h"

extern char** environ;

namespace norwen::testing {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// Tells which port the kernel chose after a bind to port 0.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Port 0 lets the kernel pick a free port. The caller owns the returned descriptor; a failed bind
// gives -1. Close-on-exec keeps the socket out of a spawned nghttpd.
int loopback_socket(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool accepts_connections(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback_address(port);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

NoProxyEnvironment::NoProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // Both spellings are listed because environment names are case-sensitive.
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
}

std::string one_file_manifest(const std::string& version, std::optional<std::uint64_t> serial,
                              std::optional<std::string> expires) {
  // The ordered type keeps keys as inserted, so equal arguments give equal bytes. Size 4 and the
  // hash both describe the content "game" and must change with it.
  nlohmann::ordered_json doc = {
      {"format", 1},
      {"version", version},
      {"launch", "game"},
      {"files", nlohmann::ordered_json::array(
                    {{{"path", "game"}, {"size", 4}, {"sha256", sha256_hex("game")}}})}};
  // Tests the optional, not the number: a serial of 0 is still written, an absent one leaves the
  // key out.
  if (serial) doc["serial"] = *serial;
  if (expires) doc["expires"] = *expires;
  return doc.dump(2) + "\n";
}

EngineOptions short_limits() {
  EngineOptions options;
  options.metadata_total_timeout = std::chrono::milliseconds(1500);
  options.download_connect_timeout = std::chrono::milliseconds(1500);
  options.download_read_timeout = std::chrono::milliseconds(600);
  return options;
}

LoopRounds::LoopRounds(platform::HttpEngine& engine) : engine_(engine) {
  engine_.set_before_wait([this] { ++rounds_; });
}

LoopRounds::~LoopRounds() {
  engine_.set_before_wait(nullptr);
}

void LoopRounds::wait_whole_round() const {
  // The round that ends first may have checked its limits before the call;
  // the one after it began after it.
  const std::uint64_t target = rounds_.load() + 2;
  // With 7 rounds counted the target is 9. Each pass wakes the loop, which might otherwise sleep
  // on without starting another round.
  for (int i = 0; i < 10'000 && rounds_.load() < target; ++i) {
    engine_.wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(rounds_.load(), target) << "the loop did not go round";
}

// The thread starts in the initializer list and reads stop_ at once, so stop_ must stay declared
// before thread_. The deadline uses the real clock because the manual one moves only when told to.
JumpWhenReady::JumpWhenReady(ManualClock& clock, std::function<bool()> ready, Clock::Duration by)
    : thread_([this, &clock, ready = std::move(ready), by] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stop_ && !ready()) {
          if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "what the clock waits for did not happen";
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Destruction during the wait leaves the clock untouched.
        if (stop_) return;
        EXPECT_TRUE(clock.settle()) << "the loop did not go round";
        clock.advance(by);
      }) {}

JumpWhenReady::~JumpWhenReady() {
  // Set before the join, or the destructor could block until the condition holds or the 10 s run
  // out.
  stop_ = true;
  thread_.join();
}

LimitStrike::LimitStrike(ManualClock& clock, const LoopbackServer& server, Strike strike,
                         Clock::Duration limit) {
  if (strike == Strike::never) return;
  // Counts are taken now, so construct this before sending the request. With 3 requests already
  // served, the condition needs a fourth.
  const std::size_t requests = server.request_count();
  const std::uint64_t bytes = server.body_bytes_sent();
  jump_.emplace(
      clock,
      [&server, strike, requests, bytes] {
        return server.request_count() > requests &&
               (strike == Strike::before_head || server.body_bytes_sent() > bytes);
      },
      limit);
}

std::uint16_t refused_port() {
  // Bound but not listening: the kernel refuses connections, and no other
  // test can take the port while the socket stays open. The socket is kept
  // for the life of the program.
  static const int fd = loopback_socket(0);
  return bound_port(fd);
}

Http2Server::Http2Server(const std::filesystem::path& docroot, const std::filesystem::path& key,
                         const std::filesystem::path& cert, const std::filesystem::path& log_file)
    : log_file_(log_file) {
  // nghttpd takes a port number, not 0: take a free ephemeral one and retry
  // if another program grabs it first.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    // The probe must be closed before nghttpd can bind the port, which leaves the gap the retry
    // covers.
    int probe = loopback_socket(0);
    port_ = bound_port(probe);
    close(probe);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must follow the open above, so that stderr joins stdout in the log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string port = std::to_string(port_);
    std::string htdocs = "--htdocs=" + docroot.string();
    std::vector<std::string> args = {"nghttpd", "-v",         "--address=127.0.0.1", htdocs,
                                     port,      key.string(), cert.string()};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "nghttpd", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn that fails outright would fail again, so no retry; pid_ stays -1 and running() is
    // false.
    if (rc != 0) break;
    bool reaped = false;
    // Up to 100 tries 50 ms apart, about 5 s, for the server to start listening.
    for (int i = 0; i < 100 && !reaped; ++i) {
      if (accepts_connections(port_)) {
        pid_ = pid;
        break;
      }
      // waitpid gives 0 while the child runs and its pid once it has exited. A reaped pid may be
      // reused, so it must not be signalled below.
      reaped = waitpid(pid, nullptr, WNOHANG) == pid;  // it failed to start
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still alive but not accepting: stop and reap it before the next attempt.
    if (pid_ < 0 && !reaped) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
}

Http2Server::~Http2Server() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Http2Server::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

std::string Http2Server::log() const {
  return read_file(log_file_);
}

}  // namespace norwen::testing
