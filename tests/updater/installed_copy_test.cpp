// Which installed file the local index offers as a pending file's content,
// as a table over a real folder: an entry is taken only while it is still
// true of its file, by the rule the verification scan trusts entries by.
#include "updater/installed_copy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/kept_plan.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

TEST(InstalledCopy, TakesOnlyAnEntryStillTrueOfItsFile) {
  const std::string content = "the moved bytes";
  const ManifestFile wanted{"new/x", content.size(), testing::sha256_hex(content)};
  // An hour ago: well before the index is written.
  const auto then = fs::file_time_type::clock::now() - 1h;
  std::string upper = wanted.sha256;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Entry {
    std::string path;
    std::uint64_t size;
    std::string sha256;
  };
  const struct Case {
    const char* name;
    std::vector<Entry> entries;  // in the index, each file written with `content`
    // What happens to the files after they were indexed.
    std::function<void(const fs::path& dir)> after;
    bool index_in_entries_second;  // the index written in the entries' second
    const char* found;             // the source, or "" for none
  } cases[] = {
      {"a trusted entry at another path",
       {{"old/x", content.size(), wanted.sha256}},
       {},
       false,
       "old/x"},
      {"digests compare in either case", {{"old/x", content.size(), upper}}, {}, false, "old/x"},
      {"a file written since its entry: stale",
       {{"old/x", content.size(), wanted.sha256}},
       [&](const fs::path& dir) { fs::last_write_time(dir / "old/x", then + 5s); },
       false,
       ""},
      {"a file of another size now",
       {{"old/x", content.size(), wanted.sha256}},
       [&](const fs::path& dir) {
         write_file(dir / "old/x", content + "!");
         fs::last_write_time(dir / "old/x", then);
       },
       false,
       ""},
      {"a file gone",
       {{"old/x", content.size(), wanted.sha256}},
       [](const fs::path& dir) { fs::remove(dir / "old/x"); },
       false,
       ""},
      {"a link at the entry's name",
       {{"old/x", content.size(), wanted.sha256}},
       [](const fs::path& dir) {
         fs::rename(dir / "old/x", dir / "old/real");
         fs::create_symlink("real", dir / "old/x");
       },
       false,
       ""},
      {"an entry stamped in the second the index was written",
       {{"old/x", content.size(), wanted.sha256}},
       {},
       true,
       ""},
      {"an entry of the file's own target",
       {{"new/x", content.size(), wanted.sha256}},
       {},
       false,
       ""},
      {"an entry of another content",
       {{"old/x", content.size(), testing::sha256_hex("y")}},
       {},
       false,
       ""},
      {"a path the rule refuses", {{"a/../x", content.size(), wanted.sha256}}, {}, false, ""},
      {"a stale entry passed over for a true one",
       {{"old/stale", content.size(), wanted.sha256}, {"old/x", content.size(), wanted.sha256}},
       [&](const fs::path& dir) { fs::last_write_time(dir / "old/stale", then + 5s); },
       false,
       "old/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    LocalIndex index;
    index.version = "1";
    for (const Entry& e : c.entries) {
      const fs::path file = dir.path() / fs::path(e.path).lexically_normal();
      write_file(file, content);
      fs::last_write_time(file, then);
      index.insert(e.path, IndexEntry{e.size, index_mtime(then), e.sha256});
    }
    ASSERT_TRUE(write_local_index(dir.path(), index));
    if (c.index_in_entries_second) fs::last_write_time(local_index_path(dir.path()), then);
    if (c.after) c.after(dir.path());
    const std::optional<CopyFromInstalled> got =
        installed_copy_finder(dir.path())(wanted, fs::path("new/x"));
    EXPECT_EQ(got ? got->source.string() : "", c.found);
    if (got) {
      // The stamp is the source's as it was trusted: what a kept plan
      // compares.
      EXPECT_EQ(platform::regular_file_stamp(dir.path() / got->source), got->stamp);
    }
  }
}

// The check's plan of a copy is taken by the update only while the source
// is the file it was when the check trusted its entry.
TEST(InstalledCopy, AKeptPlanHoldsWhileItsSourceIsUnchanged) {
  testing::TempDir dir;
  const std::string content = "the moved bytes";
  const auto then = fs::file_time_type::clock::now() - 1h;
  write_file(dir.path() / "old/x", content);
  fs::last_write_time(dir.path() / "old/x", then);
  LocalIndex index;
  const std::string sha = testing::sha256_hex(content);
  index.insert("old/x", IndexEntry{content.size(), index_mtime(then), sha});
  ASSERT_TRUE(write_local_index(dir.path(), index));
  const std::vector<ManifestFile> pending = {ManifestFile{"new/x", content.size(), sha}};
  Manifest manifest;
  manifest.files.push_back(pending[0]);
  const ChunkFinder none = [](const ManifestFile&, const fs::path&, const ChunkerParams&,
                              std::span<const ChunkRef>) {
    return std::optional<InstalledChunks>();
  };
  const KeptPlan kept =
      plan_and_keep(manifest, pending, dir.path(), none, {}, {}, installed_copy_finder(dir.path()));
  ASSERT_EQ(kept.plan.files.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<CopyFromInstalled>(kept.plan.files[0].step));
  EXPECT_EQ(kept.plan.bytes_to_fetch(), 0u);
  EXPECT_TRUE(kept_plan_holds(kept, manifest, pending, dir.path(), {}));
  // The same bytes written again, at the same time: the change time moved.
  write_file(dir.path() / "old/x", content);
  fs::last_write_time(dir.path() / "old/x", then);
  EXPECT_FALSE(kept_plan_holds(kept, manifest, pending, dir.path(), {}));
}

}  // namespace
}  // namespace norwen
