#include "updater/verify_scan.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/sha256.h"
#include "support/fake_app.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norwen::testing::FakeApp;
using norwen::testing::FakeClock;
using norwen::testing::read_file;
using norwen::testing::TempDir;
using norwen::testing::write_file;

ManifestFile file_entry(std::string path, const std::string& content) {
  return ManifestFile{std::move(path), content.size(), testing::sha256_hex(content)};
}

Manifest manifest_of(std::string version, std::vector<ManifestFile> files) {
  Manifest m;
  m.format = 1;
  m.version = std::move(version);
  m.launch = "game";
  m.files = std::move(files);
  return m;
}

fs::file_time_type at_seconds(std::int64_t s) {
  return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds(s)});
}

// Root reads every file whatever its mode. For the life of this object the
// calling thread checks file access as "nobody" instead, so that a file with
// no read permission really cannot be opened; the tree is handed to nobody so
// that everything else stays reachable.
class WithoutRootAccess {
 public:
  explicit WithoutRootAccess(const fs::path& tree) {
    if (geteuid() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      EXPECT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(lchown(tree.c_str(), kNobody, kNobody), 0);
    setfsuid(kNobody);
    setfsgid(kNobody);
    active_ = true;
  }
  ~WithoutRootAccess() {
    if (!active_) return;
    setfsuid(0);
    setfsgid(0);
  }

 private:
  static constexpr uid_t kNobody = 65534;
  bool active_ = false;
};

class VerifyScanTest : public ::testing::Test {
 protected:
  Result<ScanResult> scan(const Manifest& manifest) {
    return verify_scan(dir_.path(), manifest, app_, options_, clock_.clock());
  }
  fs::path path(const std::string& rel) const { return dir_.path() / rel; }
  std::string index_text() const { return read_file(path(".norwen/index.json")); }

  TempDir dir_;
  FakeApp app_;
  FakeClock clock_;
  EngineOptions options_;
};

TEST_F(VerifyScanTest, EmptyManifestRecordsVersionAndSendsNothing) {
  auto result = scan(manifest_of("7.0", {}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (ScanResult{{}, 0, "7.0"}));
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(index_text(), R"({"version":"7.0","files":{}})");
}

// A file whose content is right and whose mode is not what its mark asks
// for is mended in place, hashed or trusted from the index alike, and is not
// needed: nothing travels for a mark alone. Bits are taken away only where
// the release marks programs, and never from the client program.
TEST_F(VerifyScanTest, ModesAreMendedInPlaceWithoutADownload) {
  const struct Case {
    const char* name;
    bool marked;
    fs::perms before;
    fs::perms after;
    bool mended;
    bool release_marks = true;  // another file of the release is marked
    bool launch = false;        // the file is the client program
  } cases[] = {
      {"a program without its bits", true, fs::perms(0644), fs::perms(0755), true},
      {"a private program", true, fs::perms(0600), fs::perms(0700), true},
      {"a program as it should be", true, fs::perms(0755), fs::perms(0755), false},
      {"a file no longer marked", false, fs::perms(0755), fs::perms(0644), true},
      {"a plain file", false, fs::perms(0640), fs::perms(0640), false},
      {"a release without marks takes no bits", false, fs::perms(0755), fs::perms(0755), false,
       false},
      {"nor does one from the client program", false, fs::perms(0755), fs::perms(0755), false, true,
       true},
  };
  for (const bool indexed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (indexed ? ", trusted from the index" : ", hashed"));
      fs::remove_all(dir_.path() / ".norwen");
      write_file(path("bin/tool"), "tool");
      write_file(path("bin/helper"), "helper");
      fs::permissions(path("bin/helper"), fs::perms(0755));
      // Older than the index, so that a second scan trusts its entry.
      fs::last_write_time(path("bin/tool"), at_seconds(1600000000));
      ManifestFile entry = file_entry("bin/tool", "tool");
      if (c.marked) entry.exec = true;
      ManifestFile helper = file_entry("bin/helper", "helper");
      if (c.release_marks) helper.exec = true;
      Manifest m = manifest_of("3", {entry, helper});
      if (c.launch) m.launch = "bin/tool";
      if (indexed) {
        ASSERT_TRUE(scan(m));  // the index now trusts the file
      }
      fs::permissions(path("bin/tool"), c.before);
      auto result = scan(m);
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_TRUE(result->needed.empty());
      EXPECT_EQ(result->installed_version, "3");
      EXPECT_EQ(result->modes_mended,
                c.mended ? std::vector<std::string>{"bin/tool"} : std::vector<std::string>{});
      EXPECT_EQ(fs::status(path("bin/tool")).permissions(), c.after);
      EXPECT_EQ(read_file(path("bin/tool")), "tool");
    }
  }
}

TEST_F(VerifyScanTest, FreshEmptyFolderNeedsEverythingAndHashesNothing) {
  const Manifest m = manifest_of(
      "1", {file_entry("a.bin", "aaa"), file_entry("d/b.bin", "bb"), file_entry("c.bin", "")});
  auto result = scan(m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed, m.files);
  EXPECT_EQ(result->needed_bytes, 5u);
  // Written, with the version it had (none) and no entries.
  EXPECT_EQ(index_text(), R"({"version":"","files":{}})");
}

TEST_F(VerifyScanTest, CompleteInstallIsHashedRecordedAndVersioned) {
  write_file(path("a.bin"), "aaa");
  write_file(path("d/b.bin"), "bb");
  fs::last_write_time(path("a.bin"), at_seconds(1600000000));
  fs::last_write_time(path("d/b.bin"), at_seconds(1600000001));
  const Manifest m = manifest_of("2.0", {file_entry("a.bin", "aaa"), file_entry("d/b.bin", "bb")});
  auto result = scan(m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (ScanResult{{}, 0, "2.0"}));
  LocalIndex expected;
  expected.version = "2.0";
  expected.insert("a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("aaa")});
  expected.insert("d/b.bin", IndexEntry{2, 1600000001, testing::sha256_hex("bb")});
  EXPECT_EQ(read_local_index(dir_.path()), expected);
}

TEST_F(VerifyScanTest, SameSizeAndTimeButChangedContentIsTrusted) {
  write_file(path("a.bin"), "aaa");
  fs::last_write_time(path("a.bin"), at_seconds(1600000000));
  const Manifest m = manifest_of("1", {file_entry("a.bin", "aaa")});
  ASSERT_TRUE(scan(m));
  write_file(path("a.bin"), "zzz");
  fs::last_write_time(path("a.bin"), at_seconds(1600000000));
  auto result = scan(m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
}

TEST_F(VerifyScanTest, ChangedTimeSameContentIsRehashedAndReRecorded) {
  write_file(path("a.bin"), "aaa");
  fs::last_write_time(path("a.bin"), at_seconds(1600000001));
  // The old entry is one second off and holds a wrong digest: only a fresh
  // hash can make the file good.
  LocalIndex old;
  old.version = "1";
  old.insert("a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), old));
  auto result = scan(manifest_of("1", {file_entry("a.bin", "aaa")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  EXPECT_EQ(*read_local_index(dir_.path()).find("a.bin"),
            (IndexEntry{3, 1600000001, testing::sha256_hex("aaa")}));
}

TEST_F(VerifyScanTest, FileBefore1970IsRecordedWithTimeZero) {
  write_file(path("old.bin"), "x");
  fs::last_write_time(path("old.bin"), at_seconds(-86400));
  ASSERT_TRUE(scan(manifest_of("1", {file_entry("old.bin", "x")})));
  EXPECT_EQ(*read_local_index(dir_.path()).find("old.bin"),
            (IndexEntry{1, 0, testing::sha256_hex("x")}));
}

TEST_F(VerifyScanTest, DigestComparisonIgnoresLetterCase) {
  write_file(path("a.bin"), "aaa");
  ManifestFile upper = file_entry("a.bin", "aaa");
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto result = scan(manifest_of("1", {upper}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  // The index holds the computed digest, in lower case.
  EXPECT_EQ(read_local_index(dir_.path()).find("a.bin")->sha256, testing::sha256_hex("aaa"));
}

TEST_F(VerifyScanTest, NeededWithoutError) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> prepare;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"folder in its place", [](const fs::path& at) { fs::create_directories(at / "inner"); }},
      {"shorter", [](const fs::path& at) { write_file(at, "ab"); }},
      {"longer", [](const fs::path& at) { write_file(at, "abcd"); }},
      {"same size, other content", [](const fs::path& at) { write_file(at, "abd"); }},
      {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir.path() / "f.bin");
    const Manifest m = manifest_of("1", {file_entry("g.bin", "good"), file_entry("f.bin", "abc")});
    write_file(dir.path() / "g.bin", "good");
    auto result = verify_scan(dir.path(), m, app_, options_, clock_.clock());
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->needed, std::vector<ManifestFile>{ManifestFile(m.files[1])});
    EXPECT_EQ(result->needed_bytes, 3u);
    EXPECT_EQ(read_local_index(dir.path()).version, "");  // something is needed
  }
}

TEST_F(VerifyScanTest, NeededBytesStopAtTheLargestValueInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::uint64_t needed_bytes;
  };
  const Case cases[] = {
      {{kMax, 2}, kMax},  // would wrap to 1
      {{2, kMax}, kMax},          {{kMax - 1, 1}, kMax},     {{kMax - 1, 1, 5}, kMax},
      {{kMax, kMax, kMax}, kMax}, {{kMax - 2, 1}, kMax - 1}, {{kMax, 0}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    Manifest m = manifest_of("1", {});
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      m.files.push_back(ManifestFile{"f" + std::to_string(i), c.sizes[i], std::string(64, 'a')});
    }
    auto result = scan(m);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->needed, m.files);
    EXPECT_EQ(result->needed_bytes, c.needed_bytes);
  }
}

TEST_F(VerifyScanTest, ALinkAtAFilesNameIsNotTheFileButLinkedFoldersAreFollowed) {
  // A link where a game file should be may lead anywhere, outside the
  // install too: it is no installed file, and the update replaces it. A
  // folder the player moved elsewhere and linked back still holds the game.
  write_file(path("real/a.bin"), "aaa");
  fs::create_symlink(path("real/a.bin"), path("a.bin"));
  fs::create_directory_symlink(path("real"), path("moved"));
  const Manifest m =
      manifest_of("1", {file_entry("a.bin", "aaa"), file_entry("moved/a.bin", "aaa")});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second with an index that knows the file
    auto result = scan(m);
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_EQ(result->needed.size(), 1u);
    EXPECT_EQ(result->needed[0].path, "a.bin");
  }
}

TEST_F(VerifyScanTest, NeededFilesKeepManifestOrderAndIndexKeepsItsVersion) {
  LocalIndex old;
  old.version = "1.0";
  old.insert("gone.bin", IndexEntry{9, 9, "old"});  // not in the manifest: kept
  ASSERT_TRUE(write_local_index(dir_.path(), old));
  write_file(path("b.bin"), "bb");
  const Manifest m = manifest_of(
      "2.0", {file_entry("c.bin", "ccc"), file_entry("b.bin", "bb"), file_entry("a.bin", "a")});
  auto result = scan(m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed,
            (std::vector<ManifestFile>{ManifestFile(m.files[0]), ManifestFile(m.files[2])}));
  EXPECT_EQ(result->needed_bytes, 4u);
  const LocalIndex after = read_local_index(dir_.path());
  EXPECT_EQ(after.version, "1.0");
  EXPECT_EQ(*after.find("gone.bin"), (IndexEntry{9, 9, "old"}));
  EXPECT_NE(after.find("b.bin"), nullptr);
}

TEST_F(VerifyScanTest, IndexIsRewrittenEvenWhenNothingChanged) {
  write_file(path(".norwen/index.json"), R"({"version":"1","files":{},"unknown":true})");
  ASSERT_TRUE(scan(manifest_of("1", {})));
  EXPECT_EQ(index_text(), R"({"version":"1","files":{}})");
}

TEST_F(VerifyScanTest, CacheKeyIsTheExactManifestPath) {
  write_file(path("Data/a.bin"), "aaa");
  fs::last_write_time(path("Data/a.bin"), at_seconds(1600000000));
  // Entries under other spellings claim a wrong digest; they must not be used.
  LocalIndex old;
  old.insert("data/a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("zzz")});
  old.insert("Data//a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), old));
  auto result = scan(manifest_of("1", {file_entry("Data/a.bin", "aaa")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  EXPECT_EQ(read_local_index(dir_.path()).files.size(), 3u);
}

TEST_F(VerifyScanTest, AnEntryFromTheSecondTheIndexWasWrittenIsHashedAgain) {
  // The entry claims other content at the file's size and time; the index
  // was written in that very second (or later), so the file may have been
  // rewritten since without its time changing, and is read.
  write_file(path("a.bin"), "aaa");
  const auto now = fs::last_write_time(path("a.bin"));
  LocalIndex index;
  index.insert("a.bin", IndexEntry{3, index_mtime(now), testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), index));
  fs::last_write_time(path(".norwen/index.json"), now);
  auto result = scan(manifest_of("1", {file_entry("a.bin", "aaa")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  EXPECT_EQ(read_local_index(dir_.path()).find("a.bin")->sha256, testing::sha256_hex("aaa"));

  // An index written a second later vouches for the entry as it stands.
  index.insert("a.bin", IndexEntry{3, index_mtime(now), testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), index));
  fs::last_write_time(path(".norwen/index.json"), now + 1s);
  result = scan(manifest_of("1", {file_entry("a.bin", "aaa")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed.size(), 1u);
}

// An entry the index could not vouch for must not reach the next index,
// which is written in a later second and would vouch for it: here the file
// is needed by its size alone, so the scan never reads it.
TEST_F(VerifyScanTest, AnEntryFromTheSecondTheIndexWasWrittenIsNotCarriedOn) {
  write_file(path("a.bin"), "aaa");
  const auto now = fs::last_write_time(path("a.bin"));
  LocalIndex index;
  index.insert("a.bin", IndexEntry{3, index_mtime(now), testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), index));
  fs::last_write_time(path(".norwen/index.json"), now);
  EXPECT_EQ(read_scan_index(dir_.path()).index.find("a.bin"), nullptr);
  auto result = scan(manifest_of("2", {file_entry("a.bin", "a longer content")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed.size(), 1u);
  EXPECT_EQ(read_local_index(dir_.path()).find("a.bin"), nullptr);
}

TEST_F(VerifyScanTest, CachedDigestThatDisagreesMakesTheFileNeededWithoutHashing) {
  write_file(path("a.bin"), "aaa");
  fs::last_write_time(path("a.bin"), at_seconds(1600000000));
  LocalIndex old;
  old.insert("a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("zzz")});
  ASSERT_TRUE(write_local_index(dir_.path(), old));
  fs::permissions(path("a.bin"), fs::perms::none);  // hashing would fail
  WithoutRootAccess unprivileged(dir_.path());
  auto result = scan(manifest_of("1", {file_entry("a.bin", "aaa")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed.size(), 1u);
}

TEST_F(VerifyScanTest, UnreadableFile) {
  write_file(path("a.bin"), "aaa");
  fs::last_write_time(path("a.bin"), at_seconds(1600000000));
  fs::permissions(path("a.bin"), fs::perms::none);
  const Manifest m = manifest_of("1", {file_entry("a.bin", "aaa")});
  {
    SCOPED_TRACE("no matching entry: a disk error, and the index is not written");
    WithoutRootAccess unprivileged(dir_.path());
    auto result = scan(m);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "disk: Permission denied");
    EXPECT_FALSE(fs::exists(path(".norwen")));
  }
  {
    SCOPED_TRACE("matching entry: the file is not opened and counts as good");
    LocalIndex old;
    old.insert("a.bin", IndexEntry{3, 1600000000, testing::sha256_hex("aaa")});
    ASSERT_TRUE(write_local_index(dir_.path(), old));
    WithoutRootAccess unprivileged(dir_.path());
    auto result = scan(m);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->needed.empty());
    EXPECT_EQ(read_local_index(dir_.path()).version, "1");
  }
}

TEST_F(VerifyScanTest, ReadFailureIsADiskErrorAndWritesNothing) {
  // /proc/self/mem is a regular file of length 0 whose first read fails,
  // reached through a linked folder (a link at the file's own name would
  // not count as the file).
  fs::create_directory_symlink("/proc/self", path("proc"));
  auto result = scan(manifest_of("1", {file_entry("ok.bin", "x"), file_entry("proc/mem", "")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "disk: Input/output error");
  EXPECT_FALSE(fs::exists(path(".norwen")));
}

TEST_F(VerifyScanTest, UnsafePathEndsTheScanAndWritesNothing) {
  write_file(path("a.bin"), "aaa");
  const Manifest m = manifest_of("1", {file_entry("a.bin", "aaa"), file_entry("../escape", "x"),
                                       file_entry("later.bin", "y")});
  auto result = scan(m);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), R"(bad_manifest: invalid path "../escape")");
  EXPECT_FALSE(fs::exists(path(".norwen")));
  // The second file's event was sent before its path was checked.
  EXPECT_EQ(app_.payloads().size(), 1u);
}

TEST_F(VerifyScanTest, IndexWriteFailureEndsTheScan) {
  fs::create_directories(path(".norwen/index.json.tmp"));
  auto result = scan(manifest_of("1", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "disk: Is a directory");
}

TEST_F(VerifyScanTest, VerifyEventsAreThrottledOnTheGivenClock) {
  std::vector<ManifestFile> files;
  for (int i = 0; i < 10; ++i) files.push_back(file_entry("f" + std::to_string(i), "x"));
  struct Case {
    std::chrono::milliseconds step;  // the clock moves this much per reading
    std::vector<int> reporting;      // files that produce an event
  };
  const Case cases[] = {
      {0ms, {0}},            // a fast scan: only the first file
      {40ms, {0, 4, 8}},     // 120 ms after an event is not yet more than 120 ms
      {50ms, {0, 3, 6, 9}},  // 150 ms: due
      {121ms, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.count());
    FakeApp app;
    FakeClock clock(c.step);
    ASSERT_TRUE(verify_scan(dir_.path(), manifest_of("1", files), app, options_, clock.clock()));
    std::vector<std::string> expected;
    for (int i : c.reporting) {
      expected.push_back(progress_json({"verify", 0, 0, std::uint64_t(i), 10, files[i].path}));
    }
    EXPECT_EQ(app.payloads(), expected);
    for (const auto& [event, payload] : app.events()) EXPECT_EQ(event, "update-progress");
  }
}

TEST_F(VerifyScanTest, ThreeFilesUnderTheIntervalSendOneEvent) {
  const Manifest m =
      manifest_of("1", {file_entry("a", "1"), file_entry("b", "2"), file_entry("c", "3")});
  ASSERT_TRUE(verify_scan(dir_.path(), m, app_, options_));  // the real clock
  EXPECT_EQ(app_.payloads(),
            std::vector<std::string>{
                R"({"phase":"verify","doneBytes":0,"totalBytes":0,"filesDone":0,"filesTotal":3,)"
                R"("current":"a"})"});
}

// Many files examined on several threads give what one thread gives: the
// same needed files in manifest order, the same index text, the same events,
// and, when several files fail, the failure of the first of them.
class ScanThreadsTest : public ::testing::Test {
 protected:
  static constexpr int kFiles = 400;

  struct Run {
    Result<ScanResult> result = ScanResult{};
    std::string index;  // the index text afterwards, "" when none was written
    std::vector<std::string> payloads;
  };

  // A release of kFiles files in 7 folders, laid out in `dir` with some
  // files missing, some of another size and some of the same size with other
  // content; `broken` maps file numbers to what is wrong with them instead.
  static Manifest lay_out(const fs::path& dir, const std::map<int, std::string>& broken) {
    std::vector<ManifestFile> files;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
      std::string content(static_cast<std::size_t>(i % 5) * 300, 'a' + i % 26);
      content += std::to_string(i);
      const auto it = broken.find(i);
      if (it != broken.end() && it->second == "unsafe") name = "../escape" + std::to_string(i);
      files.push_back(file_entry(name, content));
      const fs::path where = dir / files.back().path;
      if (it != broken.end() && it->second == "unsafe") continue;
      if (it != broken.end() && it->second == "read failure") {
        // A regular file of length 0 whose first read fails, through a
        // linked folder of its own.
        const std::string linked = "proc" + std::to_string(i);
        fs::create_directories(dir);
        fs::create_directory_symlink("/proc/self", dir / linked);
        files.back() = file_entry(linked + "/mem", "");
        continue;
      }
      if (i % 11 == 3) continue;  // missing
      if (i % 13 == 5) {
        content.back() = content.back() == '0' ? '1' : '0';  // same size, other content
      } else if (i % 17 == 2) {
        content += "+";  // another size
      }
      write_file(where, content);
      fs::last_write_time(where, at_seconds(1600000000 + i));
      if (it != broken.end() && it->second == "unreadable") {
        fs::permissions(where, fs::perms::none);
      }
    }
    return manifest_of("3", std::move(files));
  }

  static Run scan(const fs::path& dir, const Manifest& m, std::size_t threads) {
    EngineOptions options;
    options.scan_threads = threads;
    FakeApp app;
    FakeClock clock(50ms);
    Run run;
    run.result = verify_scan(dir, m, app, options, clock.clock());
    if (fs::exists(dir / ".norwen/index.json")) run.index = read_file(dir / ".norwen/index.json");
    run.payloads = app.payloads();
    return run;
  }

  static void expect_same(const Run& run, const Run& one) {
    ASSERT_EQ(bool(run.result), bool(one.result));
    if (run.result) {
      EXPECT_EQ(*run.result, *one.result);
    } else {
      EXPECT_EQ(run.result.error().text(), one.result.error().text());
    }
    EXPECT_EQ(run.index, one.index);
    EXPECT_EQ(run.payloads, one.payloads);
  }
};

TEST_F(ScanThreadsTest, ManyThreadsFindWhatOneFinds) {
  TempDir dir;
  const Manifest m = lay_out(dir.path(), {});
  // Without an index every present file of the right size is hashed; with
  // the index just written, the same files are trusted from it.
  for (const char* pass : {"first scan", "re-check"}) {
    SCOPED_TRACE(pass);
    const bool first = std::string(pass) == "first scan";
    std::string index_before;
    if (!first) index_before = read_file(dir.path() / ".norwen/index.json");
    const auto prepare = [&] {
      if (first) {
        fs::remove_all(dir.path() / ".norwen");
      } else {
        write_file(dir.path() / ".norwen/index.json", index_before);
        // Older than every file's entry, so entries are trusted.
        fs::last_write_time(dir.path() / ".norwen/index.json", at_seconds(1700000000));
      }
    };
    prepare();
    const Run one = scan(dir.path(), m, 1);
    ASSERT_TRUE(one.result) << one.result.error().text();
    EXPECT_FALSE(one.result->needed.empty());
    EXPECT_LT(one.result->needed.size(), m.files.size());
    EXPECT_NE(one.index.find("f398.bin"), std::string::npos);
    for (std::size_t threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      for (int round = 0; round < 3; ++round) {
        prepare();
        expect_same(scan(dir.path(), m, threads), one);
      }
    }
  }
}

TEST_F(ScanThreadsTest, SeveralFailuresGiveTheFirstOne) {
  struct Case {
    std::map<int, std::string> broken;
    std::string error;  // the first broken file's
  };
  const Case cases[] = {
      {{{120, "unreadable"}, {200, "unsafe"}, {300, "unreadable"}}, "disk: Permission denied"},
      {{{90, "unsafe"}, {150, "unreadable"}, {260, "unsafe"}},
       R"(bad_manifest: invalid path "../escape90")"},
      {{{40, "read failure"}, {41, "unsafe"}, {100, "read failure"}}, "disk: Input/output error"},
      {{{7, "unreadable"}, {8, "unsafe"}}, "disk: Permission denied"},
      {{{399, "read failure"}}, "disk: Input/output error"},
      // A path is refused before any system call, so the later failure is
      // often found first.
      {{{120, "unreadable"}, {121, "unsafe"}, {122, "unsafe"}}, "disk: Permission denied"},
      {{{60, "read failure"}, {61, "unsafe"}, {62, "unsafe"}}, "disk: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " at " + std::to_string(c.broken.begin()->first));
    TempDir dir;
    const Manifest m = lay_out(dir.path(), c.broken);
    // Without root, /proc/self/mem cannot even be opened.
    std::optional<WithoutRootAccess> unprivileged;
    for (const auto& [file, what] : c.broken) {
      if (what == "unreadable" && !unprivileged) unprivileged.emplace(dir.path());
    }
    const Run one = scan(dir.path(), m, 1);
    ASSERT_FALSE(one.result);
    EXPECT_EQ(one.result.error().text(), c.error);
    EXPECT_EQ(one.index, "");
    for (std::size_t threads : {2u, 4u, 8u}) {
      SCOPED_TRACE(threads);
      for (int round = 0; round < 5; ++round) expect_same(scan(dir.path(), m, threads), one);
    }
  }
}

// The walk reports, for every path it answers for, what a stat of that path
// (not following a link at its last name) would have said then; where it did not look, it says
// nothing, and the scan looks itself.
TEST(InstallWalkTest, AnswersAsAStatWouldOrNotAtAll) {
  TempDir dir;
  const fs::path& root = dir.path();
  write_file(root / "top.bin", "top");
  write_file(root / "d/a.bin", "aaaa");
  write_file(root / "d/e/deep.bin", "deep");
  fs::create_directories(root / "d/folder.bin");
  fs::create_symlink("a.bin", root / "d/link.bin");
  fs::create_symlink("nowhere", root / "d/dangling.bin");
  write_file(root / "elsewhere/x.bin", "x");
  fs::create_directory_symlink(root / "elsewhere", root / "linked");
  write_file(root / ".norwen/index.json", "{}");
  fs::last_write_time(root / "d/a.bin", at_seconds(1600000000));

  const InstallWalk walk = walk_install(root, EngineOptions{});
  struct Case {
    const char* path;
    std::optional<InstallWalk::Seen> seen;
  };
  const InstallWalk::Seen nothing;
  const Case cases[] = {
      {"top.bin", InstallWalk::Seen{true, 3, index_mtime(fs::last_write_time(root / "top.bin"))}},
      {"d/a.bin", InstallWalk::Seen{true, 4, 1600000000}},
      {"d/link.bin", nothing},  // a link at a file's name is no regular file
      {"d/e/deep.bin",
       InstallWalk::Seen{true, 4, index_mtime(fs::last_write_time(root / "d/e/deep.bin"))}},
      {"d/folder.bin", nothing},  // a folder is no regular file
      {"d/dangling.bin", nothing},
      {"d/missing.bin", nothing},  // not in a folder it listed: not there
      {"d", nothing},
      {"linked/x.bin", std::nullopt},  // not entered through a link
      {"missing/x.bin", std::nullopt},
      {".norwen/index.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<InstallWalk::Seen> seen = walk.seen(c.path);
    ASSERT_EQ(seen.has_value(), c.seen.has_value());
    if (!seen) continue;
    EXPECT_EQ(seen->regular, c.seen->regular);
    EXPECT_EQ(seen->size, c.seen->size);
    EXPECT_EQ(seen->mtime, c.seen->mtime);
  }
}

TEST(InstallWalkTest, StopsWhereTheIndexCouldNotReach) {
  TempDir dir;
  // On one thread, for a known order: "a" is listed before "b".
  EngineOptions one_thread;
  one_thread.scan_threads = 1;
  // No index: some thousand names are listed, breadth first, and no more.
  for (int i = 0; i < 1100; ++i) write_file(dir.path() / "a" / std::to_string(i), "");
  write_file(dir.path() / "b/x.bin", "x");
  InstallWalk walk = walk_install(dir.path(), one_thread);
  EXPECT_TRUE(walk.seen("a/7"));
  EXPECT_FALSE(walk.seen("b/x.bin"));
  // An index that can list that many files lets the walk go on.
  write_file(dir.path() / ".norwen/index.json", std::string(100'000, ' '));
  walk = walk_install(dir.path(), one_thread);
  ASSERT_TRUE(walk.seen("b/x.bin"));
  EXPECT_TRUE(walk.seen("b/x.bin")->regular);
  // A stopped walk looks at nothing.
  const std::atomic<bool> stop{true};
  walk = walk_install(dir.path(), EngineOptions{}, &stop);
  EXPECT_EQ(walk.size(), 0u);
  EXPECT_FALSE(walk.seen("a/7"));
}

// A walk made before the manifest arrived stands in for the scan's own look
// only where that look settles a file without reading it. Files change
// between the walk and the scan here, in each way that matters.
class WalkedScanTest : public VerifyScanTest {
 protected:
  static constexpr std::int64_t kOld = 1600000000;
  static constexpr std::int64_t kNew = 1600000100;

  // "a.bin" holding "aaa" at time kOld, recorded in an index written later.
  void install_recorded() {
    write_file(path("a.bin"), "aaa");
    fs::last_write_time(path("a.bin"), at_seconds(kOld));
    LocalIndex index;
    index.version = "1";
    index.insert("a.bin", IndexEntry{3, kOld, testing::sha256_hex("aaa")});
    ASSERT_TRUE(write_local_index(dir_.path(), index));
  }
  void rewrite(const std::string& content, std::int64_t time) {
    write_file(path("a.bin"), content);
    fs::last_write_time(path("a.bin"), at_seconds(time));
  }
  Result<ScanResult> scan_with(const InstallWalk& walk, const Manifest& manifest) {
    return verify_scan(walk, dir_.path(), manifest, app_, options_, clock_.clock());
  }
  // The entry of "a.bin" in the index as it now is on disk.
  const IndexEntry* entry() {
    written_ = read_local_index(dir_.path());
    return written_.find("a.bin");
  }

  LocalIndex written_;
};

TEST_F(WalkedScanTest, ARecordedFileRewrittenAfterTheWalkKeepsItsOldEntry) {
  install_recorded();
  const InstallWalk walk = walk_install(dir_.path(), options_);
  rewrite("bbb", kNew);
  const Manifest m = manifest_of("1", {file_entry("a.bin", "aaa")});
  // The walk saw the recorded file, so the file counts as it was then; its
  // entry is not touched, in particular not stamped with the new time.
  auto result = scan_with(walk, m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  EXPECT_EQ(*entry(), (IndexEntry{3, kOld, testing::sha256_hex("aaa")}));
  // The next check sees the new time and reads the file.
  result = scan(m);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->needed.size(), 1u);
  EXPECT_EQ(*entry(), (IndexEntry{3, kNew, testing::sha256_hex("bbb")}));
}

TEST_F(WalkedScanTest, AFileToHashIsRecordedWithTheTimeItHasWhenRead) {
  install_recorded();
  rewrite("ccc", kOld + 1);  // no longer what the entry records: to be hashed
  const InstallWalk walk = walk_install(dir_.path(), options_);
  rewrite("ddd", kNew);
  auto result = scan_with(walk, manifest_of("1", {file_entry("a.bin", "ddd")}));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->needed.empty());
  // Not the walk's time, which would pair the digest of "ddd" with a time
  // at which the file held "ccc".
  EXPECT_EQ(*entry(), (IndexEntry{3, kNew, testing::sha256_hex("ddd")}));
}

TEST_F(WalkedScanTest, WhatTheWalkFoundMissingOrShortStaysNeededAndUnrecorded) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> before_walk;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& at) { fs::remove(at); }},
      {"shorter", [](const fs::path& at) { write_file(at, "aa"); }},
      {"a folder",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_directories(at);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    install_recorded();
    c.before_walk(path("a.bin"));
    const InstallWalk walk = walk_install(dir_.path(), options_);
    fs::remove_all(path("a.bin"));
    rewrite("aaa", kNew);  // put right after the walk
    const Manifest m = manifest_of("1", {file_entry("a.bin", "aaa")});
    auto result = scan_with(walk, m);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->needed.size(), 1u);
    EXPECT_EQ(entry()->mtime, static_cast<std::uint64_t>(kOld));
    EXPECT_EQ(read_local_index(dir_.path()).version, "1");
    result = scan(m);  // a later check finds it good
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->needed.empty());
  }
}

TEST_F(WalkedScanTest, AnUnsafePathFailsAsWithoutAWalk) {
  write_file(path("a.bin"), "aaa");
  const InstallWalk walk = walk_install(dir_.path(), options_);
  // Each of these leads to a walked file once the names are resolved; only
  // the path rule decides.
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"../a.bin", R"(bad_manifest: invalid path "../a.bin")"},
      {"d/../a.bin", R"(bad_manifest: invalid path "d/../a.bin")"},
      {"./a.bin", R"(bad_manifest: invalid path "./a.bin")"},
      {"/a.bin", R"(bad_manifest: invalid path "/a.bin")"},
      {".\\a.bin", R"(bad_manifest: invalid path ".\\a.bin")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result =
        scan_with(walk, manifest_of("1", {file_entry("a.bin", "aaa"), file_entry(c.path, "aaa")}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_FALSE(fs::exists(path(".norwen")));
  }
}

TEST_F(WalkedScanTest, PathsCheckedBeforeAreFoundUnderEverySpelling) {
  write_file(path("d/b.bin"), "bb");
  write_file(path("top.bin"), "t");
  const InstallWalk walk = walk_install(dir_.path(), options_);
  // Spellings the path rule accepts and turns into "d/b.bin"; a lookup of
  // the text as it stands would miss the file, or find nothing there.
  for (const char* spelling :
       {"d/b.bin", "d//b.bin", "d/./b.bin", "d/b.bin/", "d/b.bin/.", "d/b.bin//", "top.bin/"}) {
    SCOPED_TRACE(spelling);
    const std::string content = std::string(spelling).starts_with("top") ? "t" : "bb";
    const Manifest m = manifest_of("1", {file_entry(spelling, content)});
    fs::remove_all(path(".norwen"));
    auto result = verify_scan(walk, dir_.path(), m, app_, options_, clock_.clock(), std::nullopt,
                              ManifestPaths::checked);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(result->needed.empty());
    EXPECT_NE(read_local_index(dir_.path()).find(spelling), nullptr);  // hashed and recorded
  }
}

TEST(AwaitScanTest, TaskWithoutResultIsADiskError) {
  {
    std::promise<Result<ScanResult>> promise;
    promise.set_value(ScanResult{{ManifestFile{"a", 1, "x"}}, 1, ""});
    auto result = await_scan(promise.get_future());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->needed_bytes, 1u);
  }
  {
    std::promise<Result<ScanResult>> promise;
    promise.set_exception(std::make_exception_ptr(std::runtime_error("hash engine gone")));
    auto result = await_scan(promise.get_future());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "disk: verification task failed: hash engine gone");
  }
  {
    std::future<Result<ScanResult>> future;
    {
      std::promise<Result<ScanResult>> dropped;  // the task never ran
      future = dropped.get_future();
    }
    auto result = await_scan(std::move(future));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "disk: verification task failed: std::future_error: Broken promise");
  }
  {
    std::promise<Result<ScanResult>> promise;
    promise.set_exception(std::make_exception_ptr(42));
    auto result = await_scan(promise.get_future());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "disk: verification task failed");
  }
}

}  // namespace
}  // namespace norwen
