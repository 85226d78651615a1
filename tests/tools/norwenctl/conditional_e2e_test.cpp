// A no-op check end to end: a signed chunked release written by
// norwen-publish, served by nginx through scripts/serve-release (its own ETag
// and Last-Modified, the manifest gzip-compressed), installed by norwenctl;
// then the next check's cost read from the server's log, directly and
// through a caching proxy (Debian's squid as HTTP_PROXY).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "publish_cli.h"
#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/test_support.h"

extern char** environ;

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The most a check that finds nothing changed may cost on the wire,
// requests and answers with their heads.
constexpr std::uint64_t kNoOpBudget = 2048;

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
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A program started with its output in `log`, stopped and reaped on
// destruction.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& log) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Waits up to 10 s for `port` to accept while `child` runs.
bool wait_listening(const Child& child, std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (accepts_connections(port)) return true;
    if (!child.running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One logged request: its path, status, and bytes each way.
struct Logged {
  std::string path;
  int status = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
};

// nginx's log as scripts/serve-release writes it: the combined format, then
// $request_length $bytes_sent.
std::vector<Logged> nginx_log(const fs::path& file) {
  std::vector<Logged> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    // '... "GET /p HTTP/1.1" 200 81 "-" "agent" 142 396'
    const std::size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
    std::istringstream request(line.substr(q1 + 1, q2 - q1 - 1));
    std::string method;
    Logged entry;
    request >> method >> entry.path;
    std::istringstream status(line.substr(q2 + 1));
    status >> entry.status;
    std::istringstream sizes(line.substr(line.rfind('"') + 1));
    sizes >> entry.request_bytes >> entry.response_bytes;
    out.push_back(entry);
  }
  return out;
}

// nginx serving `www` through scripts/serve-release.
class Nginx {
 public:
  Nginx(const fs::path& www, const fs::path& state)
      : state_(state),
        child_({std::string(NORWEN_SOURCE_DIR) + "/scripts/serve-release", www.string(),
                state.string()},
               state.parent_path() / "serve-release.out") {
    const fs::path out = state.parent_path() / "serve-release.out";
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::istringstream first(read_file(out));
      first >> port_;
      if (port_ == 0) std::this_thread::sleep_for(50ms);
    }
    listening_ = port_ != 0 && wait_listening(child_, port_);
  }
  bool listening() const { return listening_; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<Logged> log() const { return nginx_log(state_ / "access.log"); }

 private:
  fs::path state_;
  std::uint16_t port_ = 0;
  Child child_;
  bool listening_ = false;
};

// squid on a loopback port with a configuration of its own, caching in
// memory only.
class Squid {
 public:
  explicit Squid(const fs::path& dir) : dir_(dir), port_(free_port()) {
    fs::create_directories(dir);
    // As root, squid drops to its own user, which must reach this folder
    // and write its logs there.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    write_file(dir / "squid.conf", "http_port 127.0.0.1:" + std::to_string(port_) + "\n" +
                                       "pid_filename " + (dir / "squid.pid").string() + "\n" +
                                       "cache_log " + (dir / "cache.log").string() + "\n" +
                                       "access_log stdio:" + (dir / "access.log").string() +
                                       " squid\n" +
                                       "cache_store_log none\n"
                                       "coredump_dir " +
                                       dir.string() + "\n" +
                                       "cache_mem 32 MB\n"
                                       "maximum_object_size_in_memory 16 MB\n"
                                       "acl loopback src 127.0.0.1/32\n"
                                       "http_access allow loopback\n"
                                       "http_access deny all\n"
                                       "shutdown_lifetime 0 seconds\n");
    child_.emplace(std::vector<std::string>{"squid", "-N", "-f", (dir / "squid.conf").string()},
                   dir / "squid.out");
    listening_ = wait_listening(*child_, port_);
  }
  bool listening() const { return listening_; }
  std::string why_not() const {
    std::string why = fs::exists(dir_ / "squid.out") ? read_file(dir_ / "squid.out") : "";
    if (fs::exists(dir_ / "cache.log")) why += read_file(dir_ / "cache.log");
    return why.empty() ? "squid is not installed (scripts/install-deps test installs it)" : why;
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Lines of squid's native log: "time elapsed client CODE/status bytes
  // method url ...", bytes being what it sent the client.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::optional<Child> child_;
  bool listening_ = false;
};

testing::CliRun publish_cli(const std::vector<std::string>& args) {
  return testing::capture_cli(
      [&](std::FILE* out, std::FILE* err) { return publish::run(args, out, err); });
}

class ConditionalEndToEnd : public ::testing::Test {
 protected:
  ConditionalEndToEnd() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      proxies_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    // A signed release with chunks: its manifest lists every chunk of the
    // large files and is tens of KiB.
    const fs::path build = tmp_.path() / "build";
    write_file(build / "bin/game", "#!/bin/sh\n");
    for (int i = 0; i < 4; ++i) {
      write_file(build / ("data/pack" + std::to_string(i) + ".pak"),
                 testing::random_bytes(6 << 20, 50 + i));
    }
    const fs::path key_file = tmp_.path() / "release-key.pem";
    const testing::CliRun key = publish_cli({"keygen", key_file.string()});
    EXPECT_EQ(key.status, 0) << key.err;
    key_.emplace("NORWEN_RELEASE_KEY", key.out.substr(0, key.out.find('\n')));
    const testing::CliRun published =
        publish_cli({build.string(), www_.string(), "--version", "1.0", "--launch", "bin/game",
                     "--chunks", "--sign", key_file.string()});
    EXPECT_EQ(published.status, 0) << published.err;
  }

  // Runs norwenctl and expects it to succeed.
  std::string run(const std::vector<std::string>& args) {
    const testing::CliRun r = testing::run_cli(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  fs::path manifest_file() const { return www_ / "windows/manifest.json"; }

  testing::TempDir tmp_;
  const fs::path www_ = tmp_.path() / "www";
  const fs::path install_ = tmp_.path() / "install";
  std::vector<std::unique_ptr<ScopedEnv>> proxies_;
  std::optional<ScopedEnv> key_;
  ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
};

TEST_F(ConditionalEndToEnd, ANoOpCheckCostsOneSmallRequest) {
  Nginx nginx(www_, tmp_.path() / "nginx");
  ASSERT_TRUE(nginx.listening());
  ScopedEnv root("NORWEN_MANIFEST_ROOT", nginx.root());
  run({"check", "update"});
  const std::size_t before = nginx.log().size();
  const std::string answer = run({"check"});
  EXPECT_NE(answer.find(R"("neededFiles":0)"), std::string::npos) << answer;

  const std::vector<Logged> all = nginx.log();
  const std::vector<Logged> second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_EQ(second.size(), 1u) << "one request: the manifest, asked about";
  EXPECT_EQ(second[0].path, "/windows/manifest.json");
  EXPECT_EQ(second[0].status, 304);
  const std::uint64_t wire = second[0].request_bytes + second[0].response_bytes;
  EXPECT_LE(wire, kNoOpBudget);
  // What the first check cost, for comparison.
  const Logged& first = all.front();
  ASSERT_EQ(first.path, "/windows/manifest.json");
  std::printf(
      "no-op check: %zu request, %llu bytes on the wire (%llu + %llu); the first "
      "check's manifest: %llu bytes sent for a manifest of %llu bytes\n",
      second.size(), static_cast<unsigned long long>(wire),
      static_cast<unsigned long long>(second[0].request_bytes),
      static_cast<unsigned long long>(second[0].response_bytes),
      static_cast<unsigned long long>(first.response_bytes),
      static_cast<unsigned long long>(fs::file_size(manifest_file())));
  // What the launcher kept is what nginx serves.
  EXPECT_EQ(read_file(install_ / ".norwen/manifest.json"), read_file(manifest_file()));
  EXPECT_EQ(read_file(install_ / ".norwen/manifest.json.sig"),
            read_file(www_ / "windows/manifest.json.sig"));
}

TEST_F(ConditionalEndToEnd, ThroughACachingProxy) {
  Nginx nginx(www_, tmp_.path() / "nginx");
  ASSERT_TRUE(nginx.listening());
  Squid squid(tmp_.path() / "squid");
  if (!squid.listening()) GTEST_SKIP() << "squid did not start: " << squid.why_not();
  ScopedEnv root("NORWEN_MANIFEST_ROOT", nginx.root());
  ScopedEnv proxy("HTTP_PROXY", squid.address());
  const std::string installed = run({"check", "update", "check"});
  EXPECT_NE(installed.find(R"("installedVersion":"1.0")"), std::string::npos) << installed;
  const std::size_t proxied_before = squid.log().size();
  const std::size_t origin_before = nginx.log().size();
  EXPECT_GT(proxied_before, 0u) << "the requests went past the proxy";

  const std::string answer = run({"check"});
  EXPECT_NE(answer.find(R"("neededFiles":0)"), std::string::npos) << answer;
  const std::vector<std::string> lines = squid.log();
  ASSERT_EQ(lines.size(), proxied_before + 1) << "one request: the manifest, asked about";
  std::istringstream fields(lines.back());
  std::string time, elapsed, client, code, method, url;
  std::uint64_t sent = 0;
  fields >> time >> elapsed >> client >> code >> sent >> method >> url;
  EXPECT_TRUE(code.ends_with("/304")) << lines.back();
  EXPECT_TRUE(url.ends_with("/windows/manifest.json")) << lines.back();
  EXPECT_LE(sent, kNoOpBudget);
  // Answered from the proxy's cache: the origin saw nothing, or one
  // revalidation of its own.
  const std::vector<Logged> origin = nginx.log();
  EXPECT_LE(origin.size() - origin_before, 1u);
  for (std::size_t i = origin_before; i < origin.size(); ++i) EXPECT_EQ(origin[i].status, 304);
  std::printf("no-op check through squid: %s, %llu bytes sent to the launcher\n", code.c_str(),
              static_cast<unsigned long long>(sent));
}

}  // namespace
}  // namespace norwen
