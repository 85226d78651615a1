// The platform's means against a build machine that changes files while they
// are read: opening without following links, file identities, and the lock
// that keeps two runs apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/file_beneath.h"
#include "platform/file_lock.h"
#include "platform/private_file.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(OpenBeneath, OpensPlainFilesAndNothingReachedThroughALink) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  write_file(root / "a" / "b" / "file", "content");
  write_file(dir.path() / "outside", "secret");
  fs::create_symlink(dir.path() / "outside", root / "a" / "to-outside");
  fs::create_symlink("b", root / "a" / "to-b");
  fs::create_symlink(dir.path(), root / "up");
  ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
  fs::create_directories(root / "a" / "folder");

  const auto opened = platform::open_beneath(root, "a/b/file");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->size, 7u);
  EXPECT_EQ(opened->identity, *platform::file_identity(root / "a" / "b" / "file"));
  EXPECT_EQ(*platform::file_identity(root / "a" / "to-b" / "file"), opened->identity)
      << "an identity is the file's, whatever the name";

  struct Case {
    const char* relative;
    int error_number;
  } refused[] = {
      {"a/to-outside", ELOOP},                       // the file is a link
      {"a/to-b/file", ENOTDIR},                      // a folder on the way is a link
      {"up/outside", ENOTDIR},  {"a/fifo", EINVAL},  // answered at once, not waited on
      {"a/folder", EINVAL},     {"a/../a/b/file", EINVAL},
      {"a//b/file", EINVAL},    {"a/missing", ENOENT},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.relative);
    const auto result = platform::open_beneath(root, c.relative);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_number, c.error_number) << result.error().text();
    EXPECT_EQ(result.error().context, c.relative);
  }
}

TEST(FileLock, OneHolderAtATimeAndReleasedWithTheObject) {
  TempDir dir;
  const fs::path path = dir.path() / "lock";
  {
    auto first = platform::FileLock::try_lock(path);
    ASSERT_TRUE(first) << first.error().text();
    auto second = platform::FileLock::try_lock(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error_number, EWOULDBLOCK);
    EXPECT_EQ(second.error().context, path.string());
  }
  EXPECT_TRUE(platform::FileLock::try_lock(path));

  // A link planted in the lock file's place is not followed.
  fs::remove(path);
  fs::create_symlink(dir.path() / "elsewhere", path);
  const auto through_link = platform::FileLock::try_lock(path);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().error_number, ELOOP);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(PrivateFile, OnlyItsOwnerCanReadItAndNothingIsReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "key.pem";
  const mode_t old_mask = ::umask(0);  // the mode must not depend on it
  const auto made = platform::create_private_file(path, "secret");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(testing::read_file(path), "secret");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.pem");
  for (const fs::path& taken : {path, dir.path() / "link.pem"}) {
    SCOPED_TRACE(taken.string());
    const auto again = platform::create_private_file(taken, "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().error_number, EEXIST);
  }
  EXPECT_EQ(testing::read_file(path), "secret");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
  // Nothing but the two names is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace norwen
