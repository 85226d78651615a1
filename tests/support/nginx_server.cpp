/*
 * Starts programs as child processes, finds out over loopback TCP when they are ready, and runs
 * nginx that way through scripts/serve-release. NginxServer's constructor blocks: it starts the
 * script, polls the script's output for a port number, then polls that port until it accepts.
 * Failure at any of these steps shows only as listening() being false, so callers check that
 * first. log() reads the access log afresh on each call.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace norwen::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ChildProcess::ChildProcess(std::vector<std::string> args, const fs::path& log) {
  // These pointers lead into the strings of `args`, which is taken by value and outlives the
  // spawn. exec needs the closing null.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 becomes a copy of the log's descriptor, so both streams
  // share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A pid of -1 makes running() false and the destructor do nothing.
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() const {
  return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

bool accepts_connections(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which asks the kernel to pick a free one; getsockname then reads it
  // back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool wait_listening(const ChildProcess& child, std::uint16_t port) {
  // 200 rounds of 50 ms make the 10 s. A child that has ended cuts the wait short.
  for (int i = 0; i < 200; ++i) {
    if (accepts_connections(port)) return true;
    if (!child.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

NginxServer::NginxServer(const fs::path& www, const fs::path& state)
    : state_(state),
      child_(
          {std::string(NORWEN_SOURCE_DIR) + "/scripts/serve-release", www.string(), state.string()},
          state.parent_path() / (state.filename().string() + ".out")) {
  const fs::path out = state.parent_path() / (state.filename().string() + ".out");
  // The script's output has to begin with the port. While the file is missing that number, port_
  // stays 0 and the loop tries again.
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::istringstream first(read_file(out));
    first >> port_;
    if (port_ == 0) std::this_thread::sleep_for(50ms);
  }
  listening_ = port_ != 0 && wait_listening(child_, port_);
}

// scripts/serve-release writes nginx's combined format, then
// $request_length $bytes_sent.
std::vector<NginxLogEntry> NginxServer::log() const {
  std::vector<NginxLogEntry> out;
  std::istringstream in(read_file(state_ / "access.log"));
  for (std::string line; std::getline(in, line);) {
    // '... "GET /p HTTP/1.1" 200 81 "-" "agent" 142 396'
    const std::size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
    std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1));
    std::string method;
    NginxLogEntry entry;
    request >> method >> entry.path;
    // After the second quote the sample reads ` 200 81 "-" ...`, so the first number is the
    // status.
    std::istringstream status(line.substr(q2 + 1));
    status >> entry.status;
    // The last quote closes the agent, which leaves "142 396": bytes received, then bytes sent.
    std::istringstream sizes(line.substr(line.rfind('"') + 1));
    sizes >> entry.request_bytes >> entry.response_bytes;
    out.push_back(entry);
  }
  return out;
}

}  // namespace norwen::testing
