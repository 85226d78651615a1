// Times the verification scan against its peers on the same machine, in one
// run, and prints the ratios:
//   1. first scan of 1 GiB in 8 files, no index, files in the page cache,
//      against `openssl dgst -sha256` over the same files;
//   2. re-check of 100,000 small files with a complete index, against
//      `find DIR -type f -printf '%s %T@\n'`, and the peak resident size of
//      a process that holds the manifest and runs that re-check (once with
//      the manifest loaded from a plain list, once read from its JSON
//      document the way check reads it).
//
// Build a release tree and run it:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//     -DNORWEN_BUILD_BENCH=ON -DNORWEN_BUILD_TESTS=OFF -DNORWEN_BUILD_SHELL=OFF
//   (one line)
//   ninja -C build-bench scan_bench && build-bench/scan_bench
// Options: --dir DIR (work folder, default a fresh one under $TMPDIR, removed
// afterwards), --runs N (best of N, default 3), --only big|small.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "release/manifest.h"
#include "updater/verify_scan.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBigFiles = 8;
constexpr std::uint64_t kBigFileSize = 128ull << 20;  // 8 x 128 MiB = 1 GiB
constexpr int kSmallFiles = 100'000;
constexpr int kSmallFolders = 100;

class NullApp final : public norwen::EventSink {
 public:
  void emit(std::string_view, const std::string&) override {}
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s\n", what.c_str());
  std::exit(1);
}

// Fast deterministic filler; the content only has to differ between files.
struct XorShift {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  void fill(char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
    }
  }
};

double seconds_of(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of `runs` for each side, the two sides taking turns so that a busy
// moment of the machine hits both alike.
std::pair<double, double> best_of_alternating(int runs, const std::function<void()>& peer,
                                              const std::function<void()>& ours) {
  double best_peer = 1e100, best_ours = 1e100;
  for (int i = 0; i < runs; ++i) {
    best_peer = std::min(best_peer, seconds_of(peer));
    best_ours = std::min(best_ours, seconds_of(ours));
  }
  return {best_peer, best_ours};
}

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("command failed: " + command);
}

std::string quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

norwen::Manifest manifest_of(std::vector<norwen::ManifestFile> files) {
  norwen::Manifest m;
  m.format = 1;
  m.version = "bench";
  m.launch = "f";
  m.files = std::move(files);
  return m;
}

void scan_or_die(const fs::path& dir, const norwen::Manifest& m, std::size_t expect_needed) {
  NullApp app;
  auto result = norwen::verify_scan(dir, m, app, norwen::EngineOptions{});
  if (!result) die("scan failed: " + result.error().text());
  if (result->needed.size() != expect_needed) die("scan found an unexpected number of files");
}

void bench_big(const fs::path& root, int runs) {
  const fs::path dir = root / "big";
  fs::create_directories(dir);
  std::vector<norwen::ManifestFile> files;
  std::string peer = "openssl dgst -sha256";
  std::vector<char> block(1 << 20);
  XorShift rng{0x9E3779B97F4A7C15ull};
  for (int i = 0; i < kBigFiles; ++i) {
    const std::string name = "data" + std::to_string(i) + ".pak";
    std::ofstream out(dir / name, std::ios::binary);
    norwen::platform::Sha256 sha;
    for (std::uint64_t done = 0; done < kBigFileSize; done += block.size()) {
      rng.fill(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      sha.update(block.data(), block.size());
    }
    if (!out) die("cannot write " + (dir / name).string());
    files.push_back({name, kBigFileSize, sha.finish()});
    peer += " " + quote(dir / name);
  }
  peer += " >/dev/null";
  const norwen::Manifest manifest = manifest_of(files);

  // Untimed passes so that both sides start from a warm page cache.
  run_shell(peer);
  const auto first_scan = [&] {
    fs::remove_all(dir / ".norwen");  // no index: every file is hashed
    scan_or_die(dir, manifest, 0);
  };
  first_scan();

  const auto [t_peer, t_scan] = best_of_alternating(
      runs, [&] { run_shell(peer); }, first_scan);
  const double mib = double(kBigFiles * kBigFileSize) / (1 << 20);
  std::printf("first scan: %d files, %.0f MiB, no index, page cache warm (best of %d)\n", kBigFiles,
              mib, runs);
  std::printf("  openssl dgst -sha256  %7.3f s  %6.0f MiB/s\n", t_peer, mib / t_peer);
  std::printf("  verify_scan           %7.3f s  %6.0f MiB/s\n", t_scan, mib / t_scan);
  std::printf("  ratio scan/openssl    %7.3f    (target <= 0.6)\n", t_scan / t_peer);
  std::fflush(stdout);
  fs::remove_all(dir);
}

// The manifest of the small-file install, from its JSON document (through
// the manifest reader) or from the plain "path size sha256" list.
norwen::Manifest load_manifest(const fs::path& file, bool json) {
  std::ifstream in(file, std::ios::binary);
  if (json) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::optional<norwen::Manifest> manifest = norwen::read_manifest(text);
    if (!manifest) die("bench manifest does not read");
    return std::move(*manifest);
  }
  std::vector<norwen::ManifestFile> files;
  norwen::ManifestFile f;
  while (in >> f.path >> f.size >> f.sha256) files.push_back(f);
  return manifest_of(std::move(files));
}

void run_child(const char* self, std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>(self)};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    die("cannot start the re-check process");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("re-check process failed");
}

void bench_small(const fs::path& root, int runs, const char* self) {
  const fs::path dir = root / "small";
  nlohmann::json files = nlohmann::json::array();
  XorShift rng{12345};
  char content[1200];
  std::uint64_t total = 0;
  for (int f = 0; f < kSmallFolders; ++f) fs::create_directories(dir / ("d" + std::to_string(f)));
  for (int i = 0; i < kSmallFiles; ++i) {
    const std::string path =
        "d" + std::to_string(i % kSmallFolders) + "/file" + std::to_string(i) + ".dat";
    const std::size_t size = 64 + rng.next() % 1024;
    rng.fill(content, size);
    std::FILE* out = std::fopen((dir / path).c_str(), "wb");
    if (out == nullptr || std::fwrite(content, 1, size, out) != size || std::fclose(out) != 0) {
      die("cannot write " + (dir / path).string());
    }
    norwen::platform::Sha256 sha;
    sha.update(content, size);
    files.push_back({{"path", path}, {"size", size}, {"sha256", sha.finish()}});
    total += size;
  }
  // The manifest twice: as the JSON document that check fetches, and as a
  // plain list that loads without a JSON reader, to tell the scan's own
  // memory from the document reader's.
  const fs::path json_file = root / "small-manifest.json";
  const fs::path list_file = root / "small-manifest.txt";
  {
    std::ofstream list(list_file, std::ios::binary);
    for (const auto& f : files) {
      list << f["path"].get<std::string>() << ' ' << f["size"].get<std::uint64_t>() << ' '
           << f["sha256"].get<std::string>() << '\n';
    }
  }
  std::ofstream(json_file, std::ios::binary) << nlohmann::json{
      {"format", 1},
      {"version", "bench"},
      {"launch", "f"},
      {"files", files}}.dump();
  files = nullptr;

  // The first scan hashes everything and leaves a complete index behind.
  scan_or_die(dir, load_manifest(list_file, false), 0);

  std::printf("re-check: %d files, %.1f MiB, complete index (best of %d)\n", kSmallFiles,
              double(total) / (1 << 20), runs);
  std::fflush(stdout);
  // Each re-check runs in a fresh process so that its peak resident size is
  // its own.
  run_child(self, {"--recheck-child", dir.string(), list_file.string(), std::to_string(runs)});
  run_child(self, {"--recheck-child", dir.string(), json_file.string(), "1"});
  fs::remove_all(dir);
  fs::remove(json_file);
  fs::remove(list_file);
}

// VmHWM, the peak resident size of this process image. (getrusage's
// ru_maxrss would do, but Linux carries it across the exec from the parent,
// whose own peak would show here.)
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024;  // kB
  }
  die("no VmHWM in /proc/self/status");
}

// With the plain list: times find and the scan by turns and reports the
// peak. With the JSON document (read as check reads it): reports the peak
// after reading it and after one scan.
int recheck_child(const fs::path& dir, const fs::path& manifest_file, int runs) {
  const bool json = manifest_file.extension() == ".json";
  const norwen::Manifest manifest = load_manifest(manifest_file, json);
  const double rss_manifest = peak_rss_mib();
  if (json) {
    scan_or_die(dir, manifest, 0);
    std::printf(
        "  peak resident size    %7.1f MiB with the manifest read from its JSON document\n"
        "                        (%.1f MiB of it reached while reading the document)\n",
        peak_rss_mib(), rss_manifest);
    return 0;
  }
  const std::string peer = "find " + quote(dir) + " -type f -printf '%s %T@\\n' >/dev/null";
  run_shell(peer);
  const auto [t_peer, t_scan] = best_of_alternating(
      runs, [&] { run_shell(peer); }, [&] { scan_or_die(dir, manifest, 0); });
  std::printf("  find -printf          %7.3f s\n", t_peer);
  std::printf("  verify_scan           %7.3f s\n", t_scan);
  std::printf("  ratio scan/find       %7.3f    (target <= 2.00)\n", t_scan / t_peer);
  std::printf("  peak resident size    %7.1f MiB (target <= 128), manifest records + scan\n",
              peak_rss_mib());
  return 0;
}

// The load average, printed beside each figure: on a shared machine the
// wall times mean little without it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--recheck-child") {
    return recheck_child(argv[2], argv[3], std::atoi(argv[4]));
  }
  fs::path root;
  bool keep = false;
  int runs = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      root = argv[++i];
      keep = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: scan_bench [--dir DIR] [--runs N] [--only big|small]\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::string pattern = (fs::temp_directory_path() / "norwen-scan-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("cannot create a work folder");
    root = pattern;
  }
  fs::create_directories(root);
  std::printf("load average %s at the start\n", load_average().c_str());
  if (only.empty() || only == "big") bench_big(root, runs);
  if (only.empty() || only == "small") bench_small(root, runs, argv[0]);
  std::printf("load average %s at the end\n", load_average().c_str());
  if (!keep) fs::remove_all(root);
  return 0;
}
