// Resolves 100,000 file addresses against the default download base and
// prints the time against the 100 ms budget. Run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORWEN_BUILD_BENCH=ON
//   ninja -C build-bench url_bench && ./build-bench/url_bench
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/launcher_environment.h"
#include "release/manifest_address.h"

int main() {
  constexpr int kFiles = 100000;
  constexpr double kBudgetMs = 100.0;
  // The manifest address and the base are resolved once, before any clock starts, so the rounds
  // time file_address and the loop around it.
  auto manifest = norwen::manifest_address(norwen::manifest_root());
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().text().c_str());
    return 1;
  }
  auto base = norwen::download_base("files/", *manifest);
  if (!base) {
    std::fprintf(stderr, "%s\n", base.error().text().c_str());
    return 1;
  }
  // The fixed seed gives the same digests on every run, which keeps timings comparable.
  std::mt19937_64 rng(7);
  std::vector<std::string> digests;
  digests.reserve(kFiles);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < kFiles; ++i) {
    std::string digest(64, '0');
    // The low four bits, 0 to 15, index the sixteen digits; a draw ending in 0xB gives 'B'.
    for (char& c : digest) c = kHex[rng() & 0xF];
    digests.push_back(std::move(digest));
  }
  double best_ms = 1e9;
  // Summing the sizes puts every result to use in the printed line. All five rounds add the same
  // total, so the division by 5 there must follow the round count.
  std::size_t bytes = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& digest : digests) {
      auto address = norwen::file_address(*base, digest);
      if (!address) return 1;
      bytes += address->size();
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best_ms) best_ms = took.count();
  }
  // A best round of 25 ms prints as 0.25; going over the budget still exits with 0.
  std::printf("file_address x %d: %.1f ms (best of 5), %.2f of the %.0f ms budget (%zu bytes)\n",
              kFiles, best_ms, best_ms / kBudgetMs, kBudgetMs, bytes / 5);
  return 0;
}
