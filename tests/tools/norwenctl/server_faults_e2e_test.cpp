// An update through a server that fails the way real ones do: a release
// written by norwen-publish (chunks and compressed forms), served by nginx
// (scripts/serve-release), reached through a proxy that answers 503 to one
// request in ten, cuts answers mid-body, or goes away mid-update and comes
// back. Each `check update` either completes or fails with the download
// texts after its attempts, and after each one: no file holds bytes of
// neither release, the index vouches for nothing that is not there, and a
// following check counts exactly what a full re-hash finds missing. The
// bytes fetched over all runs stay within 1.05 times what the update needed.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/fault_proxy.h"
#include "support/nginx_server.h"
#include "support/release_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/fetch_stage.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FaultProxy;
using testing::ProxyFate;
using testing::random_bytes;
using testing::read_file;
using testing::Request;
using testing::ScopedEnv;
using testing::write_file;

// Path → SHA-256 of every file under `root`, leaving out the bookkeeping
// folder.
std::map<std::string, std::string> digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".norwen") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = testing::sha256_hex(read_file(it->path()));
  }
  return out;
}

std::string text_of(std::size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "tile " + std::to_string((s.size() + seed) % 7919) + " moss; ";
  s.resize(n);
  return s;
}

// The answers of one norwenctl run, one per command that ran.
std::vector<json> answers(const testing::CliRun& r) {
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

// A number that depends only on the words, so that a request's fate does
// not depend on which thread serves it.
std::uint64_t mix(const std::string& words) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : words) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

bool is_object(const Request& request) {
  return request.path.starts_with("/windows/files/");
}

enum class Fault {
  refusals,     // 503 to one request in ten
  cuts,         // the first answer for the large file and for one object in five cut
  restart,      // the server goes away mid-body for 1.5 s
  long_outage,  // ... for 3 s, longer than the attempts last
};

struct Case {
  const char* name;
  Fault fault;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class ServerFaults : public ::testing::TestWithParam<Case> {
 protected:
  ServerFaults() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY", "NORWEN_DOWNLOAD_LIMIT"}) {
      unset_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  void publish(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {build_.string(), www_.string(),  "--version",
                                     version,         "--launch",     "bin/game",
                                     "--chunks",      "--zstd-level", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::CliRun r = testing::run_publish(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The first release installed without faults, the second published: a
  // chunked file edited in three places, a file replaced, a compressible
  // text changed, small files changed, added and removed.
  void SetUp() override {
    write_file(build_ / "bin/game", "#!/bin/sh\n");
    std::string world = random_bytes(3 << 20, 11);
    write_file(build_ / "data/world.pak", world);
    write_file(build_ / "data/music.ogg", random_bytes(6 << 20, 12));
    write_file(build_ / "data/map.txt", text_of(1 << 20, 0));
    for (int i = 0; i < 12; ++i) {
      write_file(build_ / ("data/small/f" + std::to_string(i) + ".dat"),
                 random_bytes(1000 + 3000 * i, 20 + i));
    }
    ASSERT_NO_FATAL_FAILURE(publish("1"));
    nginx_.emplace(www_, tmp_.path() / "nginx");
    ASSERT_TRUE(nginx_->listening()) << "nginx did not start (scripts/install-deps installs it)";
    proxy_.emplace(nginx_->port());
    root_env_.emplace("NORWEN_MANIFEST_ROOT", proxy_->url("/"));
    const testing::CliRun first = testing::run_cli({"check", "update"});
    ASSERT_EQ(first.status, 0) << first.out;
    old_ = digests(build_);
    fs::copy_file(www_ / "windows/manifest.json", tmp_.path() / "manifest-1.json");

    for (int i = 0; i < 3; ++i)
      world.replace((i * 900 + 200) << 10, 6 << 10, random_bytes(6 << 10, 40 + i));
    write_file(build_ / "data/world.pak", world);
    const std::string music = random_bytes(6 << 20, 13);
    write_file(build_ / "data/music.ogg", music);
    music_object_ = "/windows/files/" + testing::sha256_hex(music).substr(0, 2) + "/" +
                    testing::sha256_hex(music);
    write_file(build_ / "data/map.txt", text_of(1 << 20, 3));
    for (int i = 0; i < 12; i += 3) {
      write_file(build_ / ("data/small/f" + std::to_string(i) + ".dat"),
                 random_bytes(1500 + 3000 * i, 60 + i));
    }
    write_file(build_ / "data/small/new1.dat", random_bytes(70'000, 81));
    write_file(build_ / "data/small/new2.dat", random_bytes(130'000, 82));
    fs::remove(build_ / "data/small/f5.dat");
    ASSERT_NO_FATAL_FAILURE(
        publish("2", {"--previous", (tmp_.path() / "manifest-1.json").string()}));
    new_ = digests(build_);
  }

  // No file holds bytes of neither release: each is the first release's
  // (not updated yet, or left for deletion), the second's, or absent where
  // the first had none. And the index vouches for nothing else.
  void expect_nothing_unverified() {
    for (const auto& [path, digest] : digests(install_)) {
      SCOPED_TRACE(path);
      const auto was = old_.find(path);
      const auto now = new_.find(path);
      EXPECT_TRUE((was != old_.end() && was->second == digest) ||
                  (now != new_.end() && now->second == digest))
          << "bytes of neither release in place";
    }
    EXPECT_EQ(testing::install_problems(install_, false), std::vector<std::string>{});
  }

  // A check without faults counts what a full re-hash finds missing or
  // different, and their sizes.
  void expect_check_agrees() {
    proxy_->set_fault(nullptr);
    const testing::CliRun r = testing::run_cli({"check"});
    ASSERT_EQ(r.status, 0) << r.out;
    const json status = answers(r).at(0)["value"];
    const std::map<std::string, std::string> held = digests(install_);
    std::uint64_t files = 0, bytes = 0;
    for (const auto& [path, digest] : new_) {
      const auto it = held.find(path);
      if (it != held.end() && it->second == digest) continue;
      ++files;
      bytes += fs::file_size(build_ / path);
    }
    EXPECT_EQ(status["neededFiles"], files) << r.out;
    EXPECT_EQ(status["neededBytes"], bytes) << r.out;
  }

  // What an update may fail with once its attempts are spent: the
  // client's words for a connection that failed before the head (with the
  // address, one of this release's) or during the body, or a status for the
  // manifest or a path of the release (or a chunk of one).
  bool download_error(const std::string& text) const {
    if (text == "network: request or response body error") return true;
    const std::string unsent =
        "network: error sending request for url (" + proxy_->url("/windows/");
    if (text.starts_with(unsent) && text.ends_with(")")) {
      const std::string rest = text.substr(unsent.size(), text.size() - unsent.size() - 1);
      return rest == "manifest.json" || (rest.starts_with("files/") && rest.size() >= 6 + 67);
    }
    const std::string refused = "network: HTTP 503 Service Unavailable for ";
    if (!text.starts_with(refused)) return false;
    std::string what = text.substr(refused.size());
    if (what == "manifest") return true;
    if (what.starts_with("chunk ") && what.find(" of ") != std::string::npos) {
      what = what.substr(what.find(" of ") + 4);
    }
    return new_.contains(what);
  }

  // The body bytes of objects sent to the launcher from request `from` on.
  std::uint64_t object_bytes(std::size_t from) const {
    std::uint64_t sum = 0;
    const auto log = proxy_->log();
    for (std::size_t i = from; i < log.size(); ++i) {
      if (is_object(log[i].request)) sum += log[i].body_bytes;
    }
    return sum;
  }

  testing::TempDir tmp_;
  const fs::path build_ = tmp_.path() / "build";
  const fs::path www_ = tmp_.path() / "www";
  const fs::path install_ = tmp_.path() / "install";
  std::vector<std::unique_ptr<ScopedEnv>> unset_;
  ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
  std::optional<testing::NginxServer> nginx_;
  std::optional<FaultProxy> proxy_;
  std::optional<ScopedEnv> root_env_;
  std::map<std::string, std::string> old_, new_;
  std::string music_object_;  // the request path of the replaced large file
};

TEST_P(ServerFaults, TheUpdateCompletesOrFailsCleanly) {
  const Case& c = GetParam();
  // What the update needs: the check's download size, before any fault.
  const testing::CliRun before = testing::run_cli({"check"});
  ASSERT_EQ(before.status, 0) << before.out;
  const std::uint64_t needed = answers(before).at(0)["value"]["downloadBytes"];
  ASSERT_GT(needed, 0u);

  const std::size_t first_request = proxy_->log().size();
  EngineOptions options;
  std::thread outage;
  switch (c.fault) {
    case Fault::refusals:
      // Counted from the first request under the fault, so that even a run
      // of a few requests (small files travel in packs) meets one.
      proxy_->set_fault([first_request](const Request&, std::size_t earlier) {
        return ProxyFate{(earlier - first_request) % 10 == 3 ? 503 : 0, std::nullopt};
      });
      break;
    case Fault::cuts: {
      // The first answer for the large file, and for one object in five,
      // cut at a point of its body; later answers for the same object pass,
      // so that no request runs out of attempts. The proxy calls a copy of
      // this on each connection's thread.
      struct Seen {
        std::mutex mutex;
        std::set<std::string> paths;
      };
      proxy_->set_fault(
          [this, seen = std::make_shared<Seen>()](const Request& request, std::size_t) {
            if (!is_object(request)) return ProxyFate{};
            {
              std::lock_guard lock(seen->mutex);
              if (!seen->paths.insert(request.path).second) return ProxyFate{};
            }
            const std::uint64_t h = mix(request.path);
            if (request.path != music_object_ && h % 5 != 0) return ProxyFate{};
            return ProxyFate{0, static_cast<double>((h >> 8) % 1000) / 1000.0};
          });
      break;
    }
    case Fault::restart:
    case Fault::long_outage: {
      // Down once 40 % of the bytes have passed; the launcher's own pauses
      // (0.8 s, then 1.6 s) outlast 1.5 s. Pauses of 0.1 and 0.2 s end a
      // chunk's attempts and those of the whole file it then falls back to
      // well inside 3 s. (An outage that ends while the fallback is tried,
      // 1 s here, falls back in some runs only; the fallback then fetches
      // the rest after the chunks verified in order, resume_test.cpp.)
      const auto down_for = c.fault == Fault::restart ? 1500ms : 3000ms;
      if (c.fault == Fault::long_outage) options.retry_wait_unit = 100ms;
      proxy_->hold_at(proxy_->body_bytes() + needed * 2 / 5);
      outage = std::thread([this, down_for] {
        if (!proxy_->wait_held(60s)) return;
        proxy_->go_down();
        std::this_thread::sleep_for(down_for);
        proxy_->come_up();
      });
      break;
    }
  }

  std::vector<std::string> failures;
  std::size_t fallbacks = 0;  // files to be built from chunks fetched whole after all
  bool done = false;
  for (int run = 0; run < 4 && !done; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    const testing::CliRun r = testing::run_cli({"--events", "check", "update"}, options);
    for (std::size_t at = r.err.find(kFallbackEvent); at != std::string::npos;
         at = r.err.find(kFallbackEvent, at + 1)) {
      ++fallbacks;
    }
    if (outage.joinable()) outage.join();
    const std::vector<json> lines = answers(r);
    ASSERT_FALSE(lines.empty()) << r.out << r.err;
    if (r.status == 0) {
      done = true;
    } else {
      ASSERT_EQ(r.status, 1) << r.err;
      const std::string error = lines.back().value("error", "");
      EXPECT_TRUE(download_error(error)) << error;
      failures.push_back(error);
    }
    ASSERT_NO_FATAL_FAILURE(expect_nothing_unverified());
    ASSERT_NO_FATAL_FAILURE(expect_check_agrees());
    options = {};  // a later run of the same player, with the fault still on
  }
  ASSERT_TRUE(done) << "no run completed";
  EXPECT_EQ(testing::install_mismatch(install_,
                                      [&] {
                                        std::map<std::string, std::string> contents;
                                        for (const auto& [path, _] : new_)
                                          contents[path] = read_file(build_ / path);
                                        return contents;
                                      }()),
            "");
  EXPECT_EQ(testing::install_problems(install_, true), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install_ / "data/small/f5.dat"));

  std::size_t spoiled = 0;
  const auto log = proxy_->log();
  for (std::size_t i = first_request; i < log.size(); ++i) {
    spoiled += log[i].cut || log[i].status == 503;
  }
  EXPECT_GT(spoiled, 0u) << "the fault never struck";
  const std::uint64_t fetched = object_bytes(first_request);
  std::printf(
      "%s: %zu requests, %zu spoiled, %zu failed runs%s%s, %zu fallbacks to a whole file; "
      "fetched %llu of %llu bytes needed (%.3f x)\n",
      c.name, log.size() - first_request, spoiled, failures.size(),
      failures.empty() ? "" : ", last: ", failures.empty() ? "" : failures.back().c_str(),
      fallbacks, static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(needed),
      static_cast<double>(fetched) / static_cast<double>(needed));
  // What had arrived was kept: what a cut or a restart costs again is at
  // most the unkept tail of a few transfers.
  EXPECT_LE(fetched, needed + needed / 20);
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaults,
                         ::testing::Values(Case{"refusals", Fault::refusals},
                                           Case{"cuts", Fault::cuts},
                                           Case{"restart", Fault::restart},
                                           Case{"long_outage", Fault::long_outage}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace norwen
