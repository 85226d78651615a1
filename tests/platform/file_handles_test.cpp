// The platform's one descriptor owner, its error shape, and the files built
// on both: read whole for the JSON readers, written whole or not at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_beneath.h"
#include "platform/file_system.h"
#include "platform/input_file.h"
#include "platform/os_error.h"
#include "platform/output_file.h"
#include "platform/scratch_folder.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace norwen::platform {
namespace {

namespace fs = std::filesystem;

// Runs the descriptor owner, the error type and the file helpers against real files, so expected
// failures come from the kernel and are compared by error number or by text. Results are checked
// for success before they are dereferenced. The atomic-write tests choose their options through
// small helpers and list the whole folder afterwards, which shows a leftover temporary as well as
// a wrong target. The last two tests plant links and check that a link at the final name is
// neither written through nor opened.
bool is_open_fd(int fd) {
  // F_GETFD only reads the descriptor's flags, so asking changes nothing, and it fails once the
  // number is closed. The kernel reuses numbers: ask before anything else is opened, or a closed
  // one may look open again.
  return ::fcntl(fd, F_GETFD) != -1;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order, and callers compare the result with literal lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(OsErrorTest, TextIsTheContextAndTheSystemDescription) {
  struct Case {
    OsError error;
    const char* text;
  };
  // With no context the text is the bare description, without a leading colon. With one, the two
  // are joined by a colon and a space.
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
    // The move empties `first`, so when the scope ends only `second` closes `raw`. Were both to
    // hold it, the second close could hit a descriptor opened elsewhere in the meantime.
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
    // After release() the destructor has nothing to close, so `kept` outlives the scope. The
    // caller owns it from here, and `again` takes it over below so that it does not leak.
    EXPECT_EQ(owner.release(), kept);
  }
  EXPECT_TRUE(is_open_fd(kept));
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

  // The same object is used again after close(). A failed open must leave it closed, and the error
  // equals one built without a path, unlike those of read_file.
  auto missing = file.open(dir.path() / "no" / "such" / "folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error(ENOENT));
  EXPECT_FALSE(file.is_open());
}

// On a file system of 1 MiB, when the test may mount one: room that fits
// is reserved without the file growing, room that does not fails at once.
TEST(OutputFileTest, ReservesRoomOrSaysTheDiskIsFull) {
  testing::TempDir dir;
  const std::filesystem::path disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  // Root can still be refused a mount, in a container for example, so the call's own result is
  // checked as well as the user id.
  if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  // Declared after `dir`, so it is destroyed first and the mount is gone before the temporary
  // folder's own destructor runs. This also holds when a failed ASSERT returns early. MNT_DETACH
  // succeeds even if something on the mount is still in use.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  struct Case {
    std::uint64_t size;
    std::optional<OsError> error;
  };
  // 256 KiB fits in the 1 MiB disk, while 4 << 20 is 4 MiB and cannot. Reserving nothing has to
  // succeed too.
  const Case cases[] = {{0, std::nullopt}, {256 * 1024, std::nullopt}, {4 << 20, os_error(ENOSPC)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    OutputFile file;
    ASSERT_TRUE(file.open(disk / "out"));
    const auto reserved = file.reserve(c.size);
    if (c.error) {
      ASSERT_FALSE(reserved);
      EXPECT_EQ(reserved.error(), *c.error);
      EXPECT_EQ(reserved.error().text(), "No space left on device");
    } else {
      EXPECT_TRUE(reserved);
    }
    // A refused reservation leaves the file open and writable. After a granted one the file still
    // reads back as three bytes, so the reserved 256 KiB never counts towards its length.
    ASSERT_TRUE(file.write("abc"));
    ASSERT_TRUE(file.close());
    EXPECT_EQ(testing::read_file(disk / "out"), "abc");
  }
}

TEST(ReadFileTest, ReadsTheWholeFileFollowedByZeroPadding) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // The NUL case passes its length, 3, because a string built from the bare literal would stop
  // after "a". The last case is 3 MiB of text.
  const Case cases[] = {
      {"empty", ""},
      {"short", "{\"version\":\"1\"}"},
      {"with NUL bytes", std::string("a\0b", 3)},
      {"several reads' worth", std::string(3 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    testing::write_file(path, c.content);
    const auto text = read_file(path);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(text->view(), c.content);
    // An ASSERT, since the next check reads kFileTextPadding bytes beyond the text and would
    // overrun a smaller buffer. view() covers the text alone, without the padding.
    ASSERT_GE(text->capacity, text->size + kFileTextPadding);
    EXPECT_EQ(std::string(text->data.get() + text->size, kFileTextPadding),
              std::string(kFileTextPadding, '\0'));
  }
}

// The kernel's own files say they are empty and yet hold text: the buffer
// grows past the length that was announced.
TEST(ReadFileTest, ReadsPastTheAnnouncedLength) {
  const auto text = read_file("/proc/self/status");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->view().starts_with("Name:")) << text->view();
  // Longer than twice the padding, so a buffer sized for an announced length of zero plus the
  // padding could not have held it.
  EXPECT_GT(text->size, 2 * kFileTextPadding);
  // The newline ties the match to the start of a line, so "PPid:" or "TracerPid:" does not satisfy
  // it.
  EXPECT_NE(text->view().find("\nPid:"), std::string_view::npos);
  EXPECT_EQ(std::string(text->data.get() + text->size, kFileTextPadding),
            std::string(kFileTextPadding, '\0'));
}

TEST(ReadFileTest, FailuresNameThePath) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing.json";
  const auto absent = read_file(missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), missing.string() + ": No such file or directory");
  // Linux lets a folder be opened for reading and refuses the read itself, so a failure can come
  // after a successful open and must still name the path.
  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), dir.path().string() + ": Is a directory");
}

TEST(RenameNoReplaceTest, NeverReplacesAnExistingName) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "new");
  testing::write_file(dir.path() / "b", "old");
  // A taken name is not an error: the result holds a value, and that value is false. Callers have
  // to look at both.
  const auto kept = rename_no_replace(dir.path() / "a", dir.path() / "b");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  EXPECT_EQ(testing::read_file(dir.path() / "a"), "new");
  EXPECT_EQ(testing::read_file(dir.path() / "b"), "old");

  const auto renamed = rename_no_replace(dir.path() / "a", dir.path() / "c");
  ASSERT_TRUE(renamed) << renamed.error().text();
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(testing::read_file(dir.path() / "c"), "new");

  // "a" was renamed away above, so it is the source that is missing, yet the error carries the
  // destination's path.
  const auto missing = rename_no_replace(dir.path() / "a", dir.path() / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), os_error(ENOENT, (dir.path() / "d").string()));
}

// Fixes the temporary's name, so that a test can put something in its place or match an error text
// exactly.
AtomicWriteOptions with_temp(const fs::path& temp) {
  AtomicWriteOptions options;
  options.temp = temp;
  return options;
}

// The case using this shows that flushing changes neither outcome nor content; it cannot show that
// the data reached the disk.
AtomicWriteOptions synced() {
  AtomicWriteOptions options;
  options.sync = true;
  return options;
}

AtomicWriteOptions keeping_existing() {
  AtomicWriteOptions options;
  options.keep_existing = true;
  return options;
}

// Whatever happens, the folder ends up with the old target or the new one,
// and never with a temporary.
TEST(WriteFileAtomicallyTest, PlacesTheWholeTextOrLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    bool old_target;  // "target" holds "old" beforehand
    AtomicWriteOptions options;
    std::function<bool(OutputFile&)> fill;  // empty: the text "new" whole
    AtomicWriteOutcome outcome;
    std::string content;  // of "target" afterwards
  };
  // Writes part of the text first, so there is a partial temporary to clean up. Returning false
  // yields the outcome `abandoned`, which is a value and not an error.
  const auto half_then_give_up = [](OutputFile& file) {
    EXPECT_TRUE(file.write("ne"));
    return false;
  };
  // An empty write in the middle must count as a success: a false from any piece would end the
  // chain and abandon the file.
  const auto in_pieces = [](OutputFile& file) {
    return file.write("n") && file.write("") && file.write("ew");
  };
  const Case cases[] = {
      {"new target", false, {}, {}, AtomicWriteOutcome::placed, "new"},
      {"replaces", true, {}, {}, AtomicWriteOutcome::placed, "new"},
      {"replaces, flushed", true, synced(), {}, AtomicWriteOutcome::placed, "new"},
      {"written in pieces", true, {}, in_pieces, AtomicWriteOutcome::placed, "new"},
      {"keeps an existing target",
       true,
       keeping_existing(),
       {},
       AtomicWriteOutcome::existing_kept,
       "old"},
      {"keep_existing, no target yet",
       false,
       keeping_existing(),
       {},
       AtomicWriteOutcome::placed,
       "new"},
      {"filler gives up", true, {}, half_then_give_up, AtomicWriteOutcome::abandoned, "old"},
      {"filler gives up, no target",
       false,
       {},
       half_then_give_up,
       AtomicWriteOutcome::abandoned,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so the listing below shows only what this case left behind.
    testing::TempDir dir;
    const fs::path target = dir.path() / "target";
    if (c.old_target) testing::write_file(target, "old");
    // An empty std::function tests false, which selects the overload that takes the text.
    const auto outcome = c.fill ? write_file_atomically(target, c.fill, c.options)
                                : write_file_atomically(target, "new", c.options);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, c.outcome);
    // Empty content stands for no target at all, so this table cannot describe a target that
    // exists with zero length.
    if (c.content.empty()) {
      EXPECT_TRUE(names_in(dir.path()).empty());
    } else {
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
      EXPECT_EQ(testing::read_file(target), c.content);
    }
  }
}

TEST(WriteFileAtomicallyTest, FailuresNameTheFileAndLeaveNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "target";
  const fs::path temp = dir.path() / "target.tmp";

  // The rename cannot replace a folder that holds something.
  fs::create_directories(target / "inside");
  // The failing step is the rename, so the error names the target and not the temporary, which
  // must be gone afterwards.
  const auto onto_folder = write_file_atomically(target, "new", with_temp(temp));
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().text(), target.string() + ": Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  // Clears the target so that the next failure can only come from the temporary's name.
  fs::remove_all(target);

  // A temporary that cannot be created is not this call's to remove.
  fs::create_directories(temp);
  const auto temp_is_folder = write_file_atomically(target, "new", with_temp(temp));
  ASSERT_FALSE(temp_is_folder);
  EXPECT_EQ(temp_is_folder.error().text(), temp.string() + ": Is a directory");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target.tmp"});
  fs::remove(temp);

  // With the default temporary, its name is the one reported.
  const auto no_folder = write_file_atomically(dir.path() / "missing" / "target", "new");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().error_number, ENOENT);
  // Only the prefix is compared, because the test does not fix what follows "target.tmp-".
  EXPECT_TRUE(
      no_folder.error().context.starts_with((dir.path() / "missing" / "target.tmp-").string()))
      << no_folder.error().context;

  // What the filler throws passes through, and takes the temporary with it.
  testing::write_file(target, "old");
  // The lambda needs its `-> bool`: with no return statement its type would be deduced as void,
  // which does not fit a filler that returns bool.
  EXPECT_THROW((void)write_file_atomically(target,
                                           [](OutputFile& file) -> bool {
                                             EXPECT_TRUE(file.write("ne"));
                                             throw std::runtime_error("encoder failed");
                                           }),
               std::runtime_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testing::read_file(target), "old");
}

}  // namespace
}  // namespace norwen::platform

namespace norwen::platform {
namespace {

// What the update run's temporaries stand on: nothing made in a folder of
// our own is written through a link, and no link in its place is followed.
TEST(ScratchFolderTest, NewFilesNeverWriteThroughLinksAndLinkedFoldersAreReplaced) {
  testing::TempDir base;
  testing::TempDir outside;
  const fs::path victim = outside.path() / "victim";
  testing::write_file(victim, "precious");
  fs::create_directories(base.path() / "own");
  // The scratch folder's own name starts as a link to `outside`. Opening must put a real folder
  // there, or everything created below would land beside the victim.
  fs::create_directory_symlink(outside.path(), base.path() / "own/tmp");
  auto folder = ScratchFolder::open(base.path(), "own/tmp");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_FALSE(fs::is_symlink(base.path() / "own/tmp"));
  EXPECT_TRUE(fs::is_directory(base.path() / "own/tmp"));

  const fs::path in = base.path() / "own/tmp";
  // A hard link is the victim's own inode under another name, so a check for symlinks does not
  // notice it and truncating it would wipe "precious". create() has to make a new file under the
  // name. Hard links cannot cross file systems, so both temporary folders must share one.
  fs::create_hard_link(victim, in / "hard");
  fs::create_symlink(victim, in / "soft");
  for (const char* name : {"hard", "soft"}) {
    SCOPED_TRACE(name);
    auto made = folder->create(name);
    ASSERT_TRUE(made);
    OutputFile out;
    // create() hands over an owned descriptor. It is moved into `out`, whose close() then ends it.
    out.adopt(std::move(*made));
    ASSERT_TRUE(out.write("new"));
    ASSERT_TRUE(out.close());
    EXPECT_EQ(testing::read_file(in / name), "new");
    EXPECT_FALSE(fs::is_symlink(in / name));
  }
  EXPECT_EQ(testing::read_file(victim), "precious");

  // Moved out onto a link: the link goes, not what it leads to.
  fs::create_symlink(victim, base.path() / "target");
  ASSERT_TRUE(folder->move_out("hard", base.path() / "target"));
  EXPECT_EQ(testing::read_file(base.path() / "target"), "new");
  EXPECT_FALSE(fs::is_symlink(base.path() / "target"));
  EXPECT_EQ(testing::read_file(victim), "precious");

  // Opened again, it holds nothing from before; emptied, it can go.
  auto again = ScratchFolder::open(base.path(), "own/tmp");
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_empty(in));
  again->remove_if_empty();
  EXPECT_FALSE(fs::exists(in));
}

TEST(OpenRegularFileTest, ALinkAtTheNameIsRefusedAFolderLinkOnTheWayIsNot) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "real/a", "aaa");
  fs::create_symlink(dir.path() / "real/a", dir.path() / "link");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "folder");
  EXPECT_TRUE(open_regular_file(dir.path() / "real/a"));
  EXPECT_TRUE(open_regular_file(dir.path() / "folder/a"));
  auto link = open_regular_file(dir.path() / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error_number, ELOOP);
  // A folder is refused as EINVAL here, whereas read_file reports "Is a directory" for one.
  auto folder = open_regular_file(dir.path() / "real");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().error_number, EINVAL);
}

}  // namespace
}  // namespace norwen::platform
