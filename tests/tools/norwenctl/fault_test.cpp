// Faults during an update: a server that misbehaves at random (seeded), a
// disk that fills up, and norwenctl killed at random points. After each, the
// install folder keeps its promises (the index parses or is absent, and
// vouches only for content that has its digest), and a new `check update`
// converges to the release exactly.
//
// A failing run names its seed; NORWEN_FAULT_SEED=<n> replays that seed alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "release/install_layout.h"
#include "support/cli_support.h"
#include "support/release_support.h"
#include "support/test_support.h"

namespace norwen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The seeds of a run: the one in NORWEN_FAULT_SEED, else `count` fixed ones.
std::vector<std::uint64_t> seeds(std::uint64_t first, int count) {
  if (const char* s = std::getenv("NORWEN_FAULT_SEED")) return {std::strtoull(s, nullptr, 10)};
  std::vector<std::uint64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(first + static_cast<std::uint64_t>(i));
  return out;
}

// Reports the seed of a failing run so that it can be replayed.
class SeedReporter {
 public:
  explicit SeedReporter(std::uint64_t seed)
      : seed_(seed), failed_before_(::testing::Test::HasFailure()) {}
  ~SeedReporter() {
    if (!failed_before_ && ::testing::Test::HasFailure()) {
      std::cout << "FAILING SEED: " << seed_ << " (replay with NORWEN_FAULT_SEED=" << seed_
                << ")\n";
    }
  }

 private:
  std::uint64_t seed_;
  bool failed_before_;
};

// A number that depends only on the seed and the words given, so that a
// request gets the same fate whatever order the threads serve it in.
std::uint64_t mix(std::uint64_t seed, const std::string& words) {
  std::uint64_t h = seed ^ 0x9e3779b97f4a7c15ull;
  for (unsigned char c : words) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 29);
}

std::string content(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// A release of small files and a few large ones (the large ones go through
// the writer thread), with new contents for a random part of it.
void make_release(ReleaseServer& release, std::mt19937_64& rng, int generation) {
  // 3 MB is past the size from which a cut download is kept and resumed, and
  // past the first record a download makes of what it holds.
  const std::size_t sizes[] = {0, 1, 100, 4'000, 20'000, 70'000, 300'000, 700'000, 3'000'000};
  release.add("bin/client", "#!/bin/sh\nexit 0\n");
  for (int i = 0; i < 10; ++i) {
    if (generation > 0 && rng() % 3 != 0) continue;  // later generations change a third
    const std::size_t size = sizes[rng() % std::size(sizes)];
    release.add("data/" + std::to_string(i % 3) + "/file" + std::to_string(i), content(rng, size));
  }
  release.publish("gen-" + std::to_string(generation));
}

std::vector<json> answers(const CliRun& r) {
  std::vector<json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(json::parse(line, nullptr, false));
  }
  return lines;
}

class Faults : public ::testing::Test {
 protected:
  Faults()
      : install(tmp.path() / "install"),
        root_env("NORWEN_MANIFEST_ROOT", release.root()),
        dir_env("NORWEN_INSTALL_DIR", install.string()) {
    options.metadata_total_timeout = 3s;
    options.download_connect_timeout = 3s;
    options.download_read_timeout = 300ms;
    options.retry_wait_unit = 5ms;
  }

  // With the faults gone, `check update` brings the folder to the release,
  // and a further check finds nothing to do.
  void expect_converges() {
    release.set_fault(nullptr);
    const CliRun r = run_cli({"check", "update", "check"}, options);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto lines = answers(r);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["value"]["neededFiles"], 0) << r.out;
    EXPECT_EQ(install_mismatch(install, release.contents()), "");
    EXPECT_EQ(install_problems(install, true), std::vector<std::string>{});
  }

  TempDir tmp;
  fs::path install;
  ReleaseServer release;
  ScopedEnv root_env;
  ScopedEnv dir_env;
  EngineOptions options;
};

TEST_F(Faults, AServerThatMisbehavesAtRandom) {
  std::atomic<int> injected{0};
  int runs = 0;
  for (std::uint64_t seed : seeds(1000, 6)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeedReporter reporter(seed);
    std::mt19937_64 rng(seed);
    std::mutex count_mutex;
    std::map<std::string, int> asked;  // per path, so a retry meets a new fate
    for (int round = 0; round < 3; ++round) {
      make_release(release, rng, round);
      release.set_fault([&, seed](const Request& request, Response& r) {
        int n;
        {
          std::lock_guard lock(count_mutex);
          n = asked[request.path]++;
        }
        const std::uint64_t h = mix(seed, request.path + "#" + std::to_string(n));
        const std::size_t size = r.body.size();
        const bool manifest = request.path.ends_with("manifest.json");
        const unsigned kind = manifest ? (h % 10 == 0 ? 1 : 0) : h % 10;
        const std::size_t at = size == 0 ? 0 : (h >> 8) % size;
        switch (kind) {
          case 1:  // a server error
            r = Response::text(500, "oops");
            break;
          case 2:  // the connection drops mid-body
            r.drop_after_bytes = at;
            break;
          case 3:  // the body stalls
            r.stall_after_bytes = at;
            break;
          case 4:  // one wrong byte
            if (size == 0) return;
            r.body[at] = static_cast<char>(r.body[at] ^ 0x20);
            break;
          case 5:  // more bytes than announced in the manifest
            r.body += "trailing garbage";
            break;
          case 6:  // hung up before the head
            r.close_before_head = true;
            break;
          case 7:  // a body cut short with an honest length
            r.body.resize(at);
            break;
          default:
            return;
        }
        ++injected;
      });
      const CliRun r = run_cli({"check", "update"}, options);
      ++runs;
      EXPECT_NE(r.status, 2) << r.err;
      EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
    }
    ASSERT_NO_FATAL_FAILURE(expect_converges());
  }
  std::cout << "network faults injected: " << injected << " over " << runs << " runs\n";
  EXPECT_GT(injected, 0);
}

TEST_F(Faults, KilledAtRandomPoints) {
  // The bodies trickle so that an update lasts long enough to be cut at many
  // points; the first, unkilled run measures how long that is.
  auto slow = [](const Request& request, Response& r) {
    if (request.path.ends_with("manifest.json")) return;
    r.trickle_bytes = 16 * 1024;
    r.trickle_interval = 3ms;
  };
  std::mt19937_64 setup(7);
  make_release(release, setup, 0);
  release.set_fault(slow);
  const auto start = std::chrono::steady_clock::now();
  const auto [first_status, first_out] = finish(spawn_norwenctl({"check", "update"}));
  ASSERT_EQ(first_status, 0) << first_out;
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  int kills = 0;
  int finished = 0;
  int generation = 1;
  // The later runs fetch only what changed, and the machine's load moves
  // their length too: the window the kill falls in narrows after a run that
  // finished first and widens again (up to the first run's length) after a
  // kill, so that most runs are cut wherever their length lies.
  std::chrono::microseconds window = span;
  for (std::uint64_t seed : seeds(2000, 24)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeedReporter reporter(seed);
    std::mt19937_64 rng(seed);
    make_release(release, rng, generation++);
    if (rng() % 4 == 0) fs::remove_all(install / "data" / "1");  // the player's damage
    release.set_fault(slow);
    const auto delay =
        std::chrono::microseconds(rng() % static_cast<std::uint64_t>(window.count() + 1));
    const Child child = spawn_norwenctl({"check", "update"});
    std::this_thread::sleep_for(delay);
    kill(child.pid, SIGKILL);
    const int status = finish(child).first;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
      window = std::min(span, window * 5 / 4);
    } else {
      ++finished;
      window = window * 3 / 4;
    }
    EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(expect_converges());
  }
  std::size_t resumed = 0;  // requests for the rest of an object kept by a killed run
  for (const Request& r : release.server().requests()) resumed += r.header("Range").has_value();
  std::cout << "kill runs: " << kills << " killed mid-run, " << finished
            << " finished first; an unkilled update took " << span.count() / 1000 << " ms; "
            << resumed << " requests for the rest of a kept object\n";
  EXPECT_GE(kills, 10);
}

TEST_F(Faults, KilledWhileANameOfNameMaxBytesDownloads) {
  // A name of 255 bytes has no room for a suffix; its temporary lives in
  // the bookkeeping folder under a short name. Killed while that file is
  // being written, the next update must take it over and leave nothing
  // behind.
  const std::string name = "data/" + std::string(255, 'L');
  std::mt19937_64 rng(11);
  release.add("bin/client", "#!/bin/sh\nexit 0\n");
  release.add(name, content(rng, 600'000));
  release.publish("long");
  release.set_fault([](const Request& request, Response& r) {
    if (request.path.ends_with("manifest.json")) return;
    r.trickle_bytes = 16 * 1024;
    r.trickle_interval = 20ms;
  });
  const Child child = spawn_norwenctl({"check", "update"});
  // The temporary file appears once the body starts; the trickle keeps it
  // there for about 0.75 s.
  std::string part;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (part.empty() && std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temporary_folder_path(install), ec)) {
      const std::string found = e.path().filename().string();
      if (found.ends_with(".norwen-part")) part = found;
    }
    if (part.empty()) std::this_thread::sleep_for(1ms);
  }
  kill(child.pid, SIGKILL);
  const int status = finish(child).first;
  ASSERT_FALSE(part.empty()) << "no temporary file seen";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the update ended before the kill";
  EXPECT_LE(part.size(), 255u);
  EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(expect_converges());
}

TEST_F(Faults, AFileSizeLimitStopsWritesPartWay) {
  // RLIMIT_FSIZE makes every write past the limit fail with EFBIG, as a
  // full disk would, in the child alone.
  int failed = 0;
  int generation = 0;
  for (std::uint64_t seed : seeds(3000, 6)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeedReporter reporter(seed);
    std::mt19937_64 rng(seed);
    make_release(release, rng, generation++);
    const rlim_t limits[] = {0, 1, 4'096, 50'000, 400'000};
    const rlim_t limit = limits[rng() % std::size(limits)];
    const auto [status, text] = finish(spawn_norwenctl({"check", "update"}, limit));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) != 0) {
      ++failed;
      EXPECT_NE(text.find("\"error\":\"disk: File too large\""), std::string::npos) << text;
    }
    EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(expect_converges());
  }
  std::cout << "file size limit: " << failed << " of 6 updates stopped by it\n";
  EXPECT_GT(failed, 0);
}

TEST_F(Faults, ADiskThatFillsUp) {
  // A small tmpfs under the install folder; needs root and mount(2).
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const fs::path small_install = disk / "install";
  ScopedEnv dir("NORWEN_INSTALL_DIR", small_install.string());
  // Writes that fail part-way are the point here: the room check before an
  // update would stop most of these runs before they write.
  options.test_free_space = std::numeric_limits<std::uint64_t>::max();

  int full = 0;
  int generation = 0;
  for (std::uint64_t seed : seeds(4000, 6)) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SeedReporter reporter(seed);
    std::mt19937_64 rng(seed);
    make_release(release, rng, generation++);
    // Each seed starts empty, with from almost nothing free to nearly enough,
    // so that the disk fills at different points, the index write among them.
    fs::remove_all(small_install);
    const std::string size = "size=" + std::to_string(8 + rng() % 1200) + "k";
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, size.c_str()), 0)
        << std::strerror(errno);
    const CliRun r = run_cli({"check", "update"}, options);
    if (r.status != 0) {
      ++full;
      EXPECT_NE(r.out.find("No space left on device"), std::string::npos) << r.out;
    }
    const fs::path saved = install;
    install = small_install;
    EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_converges());
    install = saved;
  }
  std::cout << "full disk: " << full << " of 6 updates ran out of space\n";
  EXPECT_GT(full, 0);
}

}  // namespace
}  // namespace norwen::testing
