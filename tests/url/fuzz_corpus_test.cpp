// Replays the URL fuzz target's seed corpus as a plain test.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/test_support.h"

// The test passes each directory entry's bytes to the fuzz entry point, linked in by its C name,
// and expects 0 back; a crash inside the call ends the test run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace norwen::url {
namespace {

TEST(UrlFuzzCorpus, SeedsRunClean) {
  const std::filesystem::path corpus = std::filesystem::path(NORWEN_SOURCE_DIR) / "fuzz/url/corpus";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string data = testing::read_file(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  // An empty directory would skip the loop and pass, so at least one seed is required.
  EXPECT_GT(seeds, 0) << "no seeds in " << corpus;
}

}  // namespace
}  // namespace norwen::url
