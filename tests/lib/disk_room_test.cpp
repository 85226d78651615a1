// The room check before an update writes anything.
#include "updater/disk_room.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/http_client.h"
#include "update_fixture.h"
#include "updater/update_run.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

// Sizes as the page writes them (page/main.js, fmtBytes); each expected text
// is what the page's own function gives.
TEST(PageSizeText, MatchesThePage) {
  const struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1536, "2 KB"},  // halves round up
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1310720, "1.3 MB"},  // 1.25: up
      {10485759, "10.0 MB"},
      {314572800, "300.0 MB"},
      {1073741823, "1024.0 MB"},
      {1207959552, "1.13 GB"},  // 1.125: up
      {1288490189, "1.20 GB"},
      {1099511627776, "1024.00 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "17179869184.00 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(page_size_text(c.bytes), c.text);
  }
}

TEST(BytesToWrite, WholeBlocksTheIndexAndAMargin) {
  const std::vector<ManifestFile> pending = {{"a", 1, ""}, {"b", 4096, ""}, {"c", 0, ""}};
  EXPECT_EQ(bytes_to_write(pending, 10), 4096u + 4096u + (1u << 20) + 2560u);
  EXPECT_EQ(bytes_to_write({}, 0), 1u << 20);
  // Sizes from a hostile manifest do not wrap round to a small figure.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(bytes_to_write({{"a", huge, ""}, {"b", huge, ""}}, 1), huge);
}

// What each route writes beside what its kept partials hold.
TEST(BytesToWrite, PerRoute) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto planned = [](std::uint64_t size, FileStep step,
                          std::optional<std::uint64_t> zstd = std::nullopt) {
    return PlannedFile{ManifestFile{"f", size, std::string(64, 'a'), zstd}, "f", std::nullopt,
                       std::move(step)};
  };
  const auto patch = [](std::uint64_t size) {
    PatchFromInstalled step;
    step.patch.size = size;
    return step;
  };
  // Kept bytes of every kind, so that each route shows which it goes on from.
  const HeldPartials all{.whole = 3 * MiB, .compressed = 1 * MiB, .build = 1 * MiB, .patch = MiB};
  const struct Case {
    const char* name;
    PlannedFile planned;
    HeldPartials held;
    std::uint64_t bytes;
  } cases[] = {
      {"a raw object, in whole blocks", planned(10'000, WholeObject{}), {}, 12'288},
      {"a raw object goes on from its stream", planned(3 * MiB + 1, WholeObject{}), all, 4096},
      {"a compressed object and its wire copy",
       planned(5 * MiB, CompressedObject{3 * MiB}, 3 * MiB), all, 5 * MiB + 2 * MiB},
      {"a compressed object too small to keep",
       planned(2 * MiB, CompressedObject{MiB - 1}, MiB - 1),
       {},
       2 * MiB},
      // The build writes its own file: a raw stream kept for its fallback is
      // no part of it.
      {"a chunk build goes on from its file", planned(4 * MiB, ChunksFromInstalled{}), all,
       3 * MiB},
      // The patch writes the whole file into a new temporary, and its object
      // besides.
      {"a patch and its object",
       planned(4 * MiB, patch(100'000)),
       {.whole = 3 * MiB},
       4 * MiB + 100'000},
      {"a patch goes on from its object", planned(4 * MiB, patch(2 * MiB), 3 * MiB), all,
       4 * MiB + MiB},
      {"a pack member", planned(5000, PackMember{}), all, 8192},
      {"a copy", planned(4096, CopyOf{}), all, 4096},
      {"sizes that would wrap", planned(kMax, patch(kMax)), {}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_bytes_to_write(c.planned, c.held), c.bytes);
  }
  // A plan: its files' routes, the index and the margin.
  UpdatePlan plan;
  plan.files = {planned(10'000, WholeObject{}), planned(4 * MiB, patch(100'000))};
  const std::vector<HeldPartials> held = {{}, {.whole = 3 * MiB}};
  EXPECT_EQ(plan_bytes_to_write(plan, 10, held), 12'288 + 4 * MiB + 100'000 + MiB + 2560);
  EXPECT_EQ(plan_bytes_to_write(plan, 10), 12'288 + 4 * MiB + 100'000 + MiB + 2560);
  EXPECT_EQ(plan_bytes_to_write({}, 0), MiB);
}

TEST(CheckRoom, FailsNamingBothFigures) {
  testing::TempDir dir;
  EXPECT_TRUE(check_room(dir.path(), 1000, 1000));
  const Status short_of_room = check_room(dir.path() / "not/made/yet", 1288490189, 314572800);
  ASSERT_FALSE(short_of_room);
  EXPECT_EQ(short_of_room.error().text(),
            "disk: not enough free space: 1.20 GB needed, 300.0 MB available");
  // The real figure of a folder that does not exist yet is its parent's.
  EXPECT_TRUE(check_room(dir.path() / "not/made/yet", 1));
  EXPECT_FALSE(check_room(dir.path() / "not/made/yet", std::numeric_limits<std::uint64_t>::max()));
}

// Nothing is fetched, made or written when the room is short.
TEST(CheckRoom, AnUpdateShortOfRoomChangesNothing) {
  testing::LoopbackServer server;
  testing::TempDir dir;
  testing::FakeApp app;
  EngineOptions options;
  options.test_free_space = 314572800;
  Manifest manifest;
  manifest.version = "2";
  manifest.files.push_back({"data/huge.pak", 1288490189, std::string(64, 'a')});
  const std::vector<ManifestFile> pending = manifest.files.to_vector();
  const Status result = run_update(UpdateRun{
      .app = app,
      .install_dir = dir.path() / "install",
      .manifest = manifest,
      .pending = pending,
      .pending_bytes = 1288490189,
      .file_address = [&](std::string_view sha) -> Result<std::string> {
        return server.url(testing::content_path(sha));
      },
      .download_transport = download_client(options)->transport(),
      .options = options,
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "disk: not enough free space: 1.20 GB needed, 300.0 MB available");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "install"));
  // The run's first event, as always, and nothing after it.
  EXPECT_EQ(app.payloads().size(), 1u);
}

}  // namespace
}  // namespace norwen
