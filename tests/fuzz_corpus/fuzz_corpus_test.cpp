// Replays the seed corpora of the fuzz targets; the manifest targets are
// seeded with the manifest reader's test corpus.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "support/test_support.h"

// Declared at global scope because the same declarations inside norwen would name different
// functions. They share one signature, so replay can take any of them as a pointer.
int fuzz_manifest(const std::uint8_t* data, std::size_t size);
int fuzz_index(const std::uint8_t* data, std::size_t size);
int fuzz_status(const std::uint8_t* data, std::size_t size);
int fuzz_manifest_differential(const std::uint8_t* data, std::size_t size);
int fuzz_bridge(const std::uint8_t* data, std::size_t size);
int fuzz_zstd_decoder(const std::uint8_t* data, std::size_t size);

namespace norwen {
namespace {

// Runs body once on the bytes of each entry directly in folder, which is taken relative to the
// source tree. Subfolders are not descended into, and a folder that does not exist makes
// directory_iterator throw.
void replay(const char* folder, int (*body)(const std::uint8_t*, std::size_t)) {
  const std::filesystem::path corpus = std::filesystem::path(NORWEN_SOURCE_DIR) / folder;
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string data = testing::read_file(entry.path());
    // A nonzero result fails the test but not the loop, so the remaining seeds still run and the
    // trace names the one at fault.
    EXPECT_EQ(body(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  // Without this count an empty folder would pass with nothing replayed.
  EXPECT_GT(seeds, 0) << "no seeds in " << corpus;
}

TEST(FuzzCorpus, ManifestSeedsRunClean) {
  replay("tests/release/manifests", fuzz_manifest);
  replay("fuzz/manifest/corpus", fuzz_manifest);
}
TEST(FuzzCorpus, IndexSeedsRunClean) {
  replay("fuzz/index/corpus", fuzz_index);
}
TEST(FuzzCorpus, ManifestDifferentialSeedsRunClean) {
  replay("tests/release/manifests", fuzz_manifest_differential);
  replay("fuzz/manifest_differential/corpus", fuzz_manifest_differential);
}
TEST(FuzzCorpus, StatusSeedsRunClean) {
  replay("fuzz/status/corpus", fuzz_status);
}
TEST(FuzzCorpus, BridgeSeedsRunClean) {
  replay("fuzz/bridge/corpus", fuzz_bridge);
}
TEST(FuzzCorpus, ZstdDecoderSeedsRunClean) {
  replay("fuzz/zstd_decoder/corpus", fuzz_zstd_decoder);
}

}  // namespace
}  // namespace norwen
