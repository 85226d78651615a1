// Fixtures shared by the HTTP tests: a clean proxy environment, short time
// limits, a port nobody listens on, and an HTTP/2 server (nghttpd).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_engine.h"
#include "support/loopback_server.h"
#include "support/manual_clock.h"
#include "support/test_support.h"
#include "updater/engine_options.h"

namespace norwen::testing {

// Every proxy variable unset for the object's lifetime, so that the
// machine's own settings never reach a test.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Test fixture base: clean proxy environment.
class HttpTest : public ::testing::Test {
 private:
  NoProxyEnvironment env_;
};

// Limits short enough for tests and long enough for a loaded sanitizer run.
EngineOptions short_limits();

// A manifest of one file, "game" holding "game", so that an install that
// has it needs nothing; with `serial` and `expires` when given.
std::string one_file_manifest(const std::string& version,
                              std::optional<std::uint64_t> serial = std::nullopt,
                              std::optional<std::string> expires = std::nullopt);

// Counts the rounds of an engine's loop through its before-wait hook, which
// it takes over from construction (before run()) to destruction (after).
// A test that changes what the loop looks at (moves its clock) from another
// thread waits for a whole round to have seen the change.
class LoopRounds {
 public:
  explicit LoopRounds(platform::HttpEngine& engine);
  ~LoopRounds();
  LoopRounds(const LoopRounds&) = delete;
  LoopRounds& operator=(const LoopRounds&) = delete;

  // Returns once a round that began after the call has ended, its time
  // limits checked; fails the test after 10 s.
  void wait_whole_round() const;

 private:
  platform::HttpEngine& engine_;
  std::atomic<std::uint64_t> rounds_{0};
};

// Moves `clock` on by `by` once `ready` holds and the loops sleeping on the
// clock have taken in what had reached them by then (ManualClock::settle),
// so that a time limit strikes where the test means it to: for a request
// that nothing but a limit ends. Works on a thread of its own from
// construction; joined on destruction. Fails the test when `ready` does not
// hold within 10 s.
class JumpWhenReady {
 public:
  JumpWhenReady(ManualClock& clock, std::function<bool()> ready, Clock::Duration by);
  ~JumpWhenReady();
  JumpWhenReady(const JumpWhenReady&) = delete;
  JumpWhenReady& operator=(const JumpWhenReady&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where the total limit strikes a request that only the limit can end: not
// at all, once the request has reached the server (the head never comes),
// or once the server has sent the first of the body.
enum class Strike { never, before_head, in_body };

// The total limit `limit` of the next request `server` takes, struck on
// `clock` where `strike` says (a JumpWhenReady, for the life of the object).
class LimitStrike {
 public:
  LimitStrike(ManualClock& clock, const LoopbackServer& server, Strike strike,
              Clock::Duration limit);

 private:
  std::optional<JumpWhenReady> jump_;
};

// A loopback port with no listener: connections to it are refused.
std::uint16_t refused_port();

// nghttpd serving `docroot` over TLS (HTTP/2 only) on 127.0.0.1; stopped and
// reaped on destruction. `log()` is its verbose frame log.
class Http2Server {
 public:
  Http2Server(const std::filesystem::path& docroot, const std::filesystem::path& key,
              const std::filesystem::path& cert, const std::filesystem::path& log_file);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  bool running() const { return pid_ > 0; }
  std::string url(const std::string& path) const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::filesystem::path log_file_;
};

}  // namespace norwen::testing
