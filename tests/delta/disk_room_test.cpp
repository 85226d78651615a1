// The room check before an update writes anything.
#include "updater/disk_room.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "delta_support.h"
#include "lib/http_client.h"
#include "support/release_support.h"
#include "update/update_fixture.h"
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

class RoomThroughNorwenctl : public ::testing::Test {
 protected:
  RoomThroughNorwenctl() : root_("NORWEN_MANIFEST_ROOT", release_.root()) {}

  testing::ReleaseServer release_;
  testing::ScopedEnv root_;
  testing::TempDir tmp_;
};

TEST_F(RoomThroughNorwenctl, TheUpdateFailsAtOnceWithTheFigures) {
  release_.add("bin/client", "tiny");
  release_.publish("1");
  const fs::path install = tmp_.path() / "install";
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install.string());
  EngineOptions options;
  options.test_free_space = 1000;
  const testing::CliRun r = testing::run_cli({"check", "update"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find(R"({"command":"update","ok":false,)"
                 R"("error":"disk: not enough free space: 1.0 MB needed, 1000 B available"})"),
      std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(install / "bin"));
  EXPECT_EQ(release_.server().request_count("/launcher/windows/files/" +
                                            testing::sha256_hex("tiny").substr(0, 2) + "/" +
                                            testing::sha256_hex("tiny")),
            0u);
}

// A real small file system, when the test may mount one.
TEST_F(RoomThroughNorwenctl, OnASmallTmpfs) {
  const fs::path disk = tmp_.path() / "disk";
  fs::create_directories(disk);
  if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  release_.add("data/big.pak", testing::random_bytes(2 << 20, 3));
  release_.publish("1");
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", (disk / "install").string());
  const testing::CliRun r = testing::run_cli({"check", "update"});
  // What check itself wrote (the index) may take a little of the megabyte.
  const std::string prefix = R"("error":"disk: not enough free space: 3.0 MB needed, )";
  const std::size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string figure =
      r.out.substr(at + prefix.size(), r.out.find(" available", at) - at - prefix.size());
  EXPECT_TRUE(figure == "1.0 MB" ||
              (figure.ends_with(" KB") && figure.size() == 7 && figure.starts_with("10")))
      << r.out;
  EXPECT_FALSE(fs::exists(disk / "install" / "data"));

  // With room the same update goes through.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=8m"), 0)
      << std::strerror(errno);
  EXPECT_EQ(testing::run_cli({"check", "update"}).status, 0);
}

}  // namespace
}  // namespace norwen
