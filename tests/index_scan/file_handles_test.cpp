// The platform's one descriptor owner, its error shape, and the output file
// built on both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"
#include "platform/output_file.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace norwen::platform {
namespace {

// F_GETFD only reads the descriptor's flags, so asking does not disturb it. A closed number can be
// given out again by a later open, so the tests ask right after the close.
bool is_open_fd(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(OsErrorTest, TextIsTheContextAndTheSystemDescription) {
  struct Case {
    OsError error;
    const char* text;
  };
  // Without a context the text has no leading separator; with one, ": " stands between the context
  // and the system's description.
  const Case cases[] = {
      {os_error(ENOENT), "No such file or directory"},
      {os_error(EACCES, "/srv/game"), "/srv/game: Permission denied"},
      {os_error(ENOSPC, "a b"), "a b: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(UniqueFdTest, ClosesExactlyOnceAndHandsOverOnMove) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    EXPECT_TRUE(first.valid());
    // Both owners end with this block. If the move left the number in first as well, it would be
    // closed twice.
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // a moved-from owner holds nothing
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(is_open_fd(raw));
  }
  EXPECT_FALSE(is_open_fd(raw));

  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    UniqueFd owner(kept);
    // After release the owner's destructor has nothing to close, so the descriptor must outlive
    // the block.
    EXPECT_EQ(owner.release(), kept);
  }
  EXPECT_TRUE(is_open_fd(kept));
  // Taken back into an owner so that the explicit close can be checked and the descriptor does not
  // leak.
  UniqueFd again(kept);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(again.valid());
  EXPECT_FALSE(is_open_fd(kept));
  EXPECT_EQ(again.close(), 0);  // nothing held: nothing to close
}

TEST(OutputFileTest, WritesAndReportsTheSystemsError) {
  testing::TempDir dir;
  OutputFile file;
  ASSERT_TRUE(file.open(dir.path() / "out"));
  EXPECT_TRUE(file.is_open());
  ASSERT_TRUE(file.write("hello, "));
  ASSERT_TRUE(file.write("world"));
  ASSERT_TRUE(file.close());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(testing::read_file(dir.path() / "out"), "hello, world");

  // The same object is used again after its close. The parent folders do not exist, so the open
  // fails with ENOENT and must leave the file not open.
  auto missing = file.open(dir.path() / "no" / "such" / "folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error(ENOENT));
  EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace norwen::platform
