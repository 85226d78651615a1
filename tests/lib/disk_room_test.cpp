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
