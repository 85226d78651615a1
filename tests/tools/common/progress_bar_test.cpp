// The terminal progress bar that norwenctl and norwen-publish share.
#include "progress_bar.h"

#include <gtest/gtest.h>

namespace norwen::cli {
namespace {

using namespace std::chrono_literals;

TEST(ProgressBar, FormatsBytesInBinaryUnits) {
  // The unit changes at exactly 1024: 1023 stays a plain count, and 1536 / 1024 gives 1.5. The
  // largest 64-bit value, one byte short of 16 EiB, rounds up to 16.0.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},   {1536, "1.5 KiB"},
      {1048576, "1.0 MiB"}, {5ull << 30, "5.0 GiB"}, {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(ProgressBar, FillsInProportionAndAddsSpeedAndEtaOnceRunning) {
  ProgressBar bar;
  const auto t0 = ProgressBar::Clock::time_point{} + 1h;
  // The counts are bytes done, bytes in total, files done and files in total. The bar has 24
  // cells, so 1024 of 4096 bytes fills six.
  EXPECT_EQ(bar.render_bar({0, 4096, 0, 4}, t0),
            "[------------------------] 0 B / 4.0 KiB  0/4 files");
  EXPECT_EQ(bar.render_bar({1024, 4096, 1, 4}, t0 + 100ms),
            "[######------------------] 1.0 KiB / 4.0 KiB  1/4 files");
  // 2048 bytes in two seconds is 1.0 KiB/s, which leaves two seconds for the other 2048. At the
  // end the speed stays and the ETA goes.
  EXPECT_EQ(bar.render_bar({2048, 4096, 2, 4}, t0 + 2s),
            "[############------------] 2.0 KiB / 4.0 KiB  2/4 files  1.0 KiB/s  ETA 0:02");
  EXPECT_EQ(bar.render_bar({4096, 4096, 4, 4}, t0 + 4s),
            "[########################] 4.0 KiB / 4.0 KiB  4/4 files  1.0 KiB/s");
  // Nothing to do counts as done.
  EXPECT_EQ(ProgressBar().render_bar({0, 0, 0, 0}, t0),
            "[########################] 0 B / 0 B  0/0 files");
}

TEST(ProgressBar, RendersUpdateEventsThroughTheSameBar) {
  ProgressBar bar;
  const auto t0 = ProgressBar::Clock::time_point{} + 1h;
  EXPECT_EQ(bar.render(R"({"phase":"verify","filesDone":3,"filesTotal":9})", t0),
            "verifying 3/9 files");
  // 512 of 1024 bytes fills 12 of the 24 cells.
  EXPECT_EQ(bar.render(R"({"phase":"download","doneBytes":512,"totalBytes":1024,)"
                       R"("filesDone":1,"filesTotal":2})",
                       t0),
            "[############------------] 512 B / 1.0 KiB  1/2 files");
}

}  // namespace
}  // namespace norwen::cli
