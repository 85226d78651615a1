// Real servers for the end-to-end tests: a program started as a child and
// stopped with its object, and nginx serving a folder of releases through
// scripts/serve-release, with its log of requests read back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace norwen::testing {

// A program started with its standard output and error in `log`, stopped
// (SIGTERM) and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const;

 private:
  pid_t pid_ = -1;
};

// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts_connections(std::uint16_t port);
// A loopback port that was free a moment ago.
std::uint16_t free_port();
// Waits up to 10 s for `port` to accept while `child` runs.
bool wait_listening(const ChildProcess& child, std::uint16_t port);

// One request of nginx's log: its path, status, and bytes each way (heads
// included).
struct NginxLogEntry {
  std::string path;
  int status = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
};

// nginx serving `www` through scripts/serve-release, with its configuration
// and logs in `state`.
class NginxServer {
 public:
  NginxServer(const std::filesystem::path& www, const std::filesystem::path& state);
  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  // The folder's address, with a final slash.
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<NginxLogEntry> log() const;

 private:
  std::filesystem::path state_;
  std::uint16_t port_ = 0;
  ChildProcess child_;
  bool listening_ = false;
};

}  // namespace norwen::testing
