// The room check before an update writes anything, through norwenctl: on a
// reported free space, and on a real small file system.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/release_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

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
