// A no-op check end to end: a signed chunked release written by
// norwen-publish, served by nginx through scripts/serve-release (its own ETag
// and Last-Modified, the manifest gzip-compressed), installed by norwenctl;
// then the next check's cost read from the server's log, directly and
// through a caching proxy (Debian's squid as HTTP_PROXY).
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::NginxLogEntry;
using testing::NginxServer;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The most a check that finds nothing changed may cost on the wire,
// requests and answers with their heads.
constexpr std::uint64_t kNoOpBudget = 2048;

// squid on a loopback port with a configuration of its own, caching in
// memory only.
class Squid {
 public:
  explicit Squid(const fs::path& dir) : dir_(dir), port_(testing::free_port()) {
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
    listening_ = testing::wait_listening(*child_, port_);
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
  std::optional<testing::ChildProcess> child_;
  bool listening_ = false;
};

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
    const testing::CliRun key = testing::run_publish({"keygen", key_file.string()});
    EXPECT_EQ(key.status, 0) << key.err;
    key_.emplace("NORWEN_RELEASE_KEY", key.out.substr(0, key.out.find('\n')));
    const testing::CliRun published =
        testing::run_publish({build.string(), www_.string(), "--version", "1.0", "--launch",
                              "bin/game", "--chunks", "--sign", key_file.string()});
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
  NginxServer nginx(www_, tmp_.path() / "nginx");
  ASSERT_TRUE(nginx.listening());
  ScopedEnv root("NORWEN_MANIFEST_ROOT", nginx.root());
  run({"check", "update"});
  const std::size_t before = nginx.log().size();
  const std::string answer = run({"check"});
  EXPECT_NE(answer.find(R"("neededFiles":0)"), std::string::npos) << answer;

  const std::vector<NginxLogEntry> all = nginx.log();
  const std::vector<NginxLogEntry> second(all.begin() + static_cast<std::ptrdiff_t>(before),
                                          all.end());
  ASSERT_EQ(second.size(), 1u) << "one request: the manifest, asked about";
  EXPECT_EQ(second[0].path, "/windows/manifest.json");
  EXPECT_EQ(second[0].status, 304);
  const std::uint64_t wire = second[0].request_bytes + second[0].response_bytes;
  EXPECT_LE(wire, kNoOpBudget);
  // What the first check cost, for comparison.
  const NginxLogEntry& first = all.front();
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
  NginxServer nginx(www_, tmp_.path() / "nginx");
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
  const std::vector<NginxLogEntry> origin = nginx.log();
  EXPECT_LE(origin.size() - origin_before, 1u);
  for (std::size_t i = origin_before; i < origin.size(); ++i) EXPECT_EQ(origin[i].status, 304);
  std::printf("no-op check through squid: %s, %llu bytes sent to the launcher\n", code.c_str(),
              static_cast<unsigned long long>(sent));
}

}  // namespace
}  // namespace norwen
