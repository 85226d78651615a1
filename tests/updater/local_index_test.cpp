/*
 * These tests pin down the local index: the exact text written to .norwen/index.json, what a
 * reader accepts, the path table behind it, and the conversion of file times to whole seconds.
 * Most cases put a real file in a temporary folder, read it with read_local_index and compare the
 * result with an index built through insert. A reader reports no error: a missing or malformed
 * file gives an index equal to `LocalIndex{}`, so that is what the failure cases expect. A write
 * goes to index.json.tmp and is then renamed, which is why the tests look for leftovers under that
 * name and for an old index left intact. The table tests work purely in memory.
 */
#include "updater/local_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using norwen::testing::read_file;
using norwen::testing::TempDir;
using norwen::testing::write_file;

constexpr const char* kDigestA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

LocalIndex one_entry_index() {
  LocalIndex index;
  index.version = "1.2.3";
  index.insert("bin/game.exe", IndexEntry{42, 1700000000, kDigestA});
  return index;
}

TEST(LocalIndexWriteTest, FormatIsCompactOrderedWithoutFinalNewline) {
  struct Case {
    const char* name;
    LocalIndex index;
    std::string expected;
  };
  LocalIndex escaped;
  // A quote, a backslash, a newline and the control byte 1, each of which JSON must escape. The
  // accented path below needs no escape and is expected as raw UTF-8 bytes.
  escaped.version = "v\"1\\\n\x01";
  escaped.insert("dados/ação ü.pak", IndexEntry{0, 0, "AB"});
  const Case cases[] = {
      {"empty", LocalIndex{}, R"({"version":"","files":{}})"},
      {"one entry", one_entry_index(),
       std::string(R"({"version":"1.2.3","files":{"bin/game.exe":{"size":42,"mtime":1700000000,)") +
           R"("sha256":")" + kDigestA + R"("}}})"},
      {"escapes and UTF-8", escaped,
       "{\"version\":\"v\\\"1\\\\\\n\\u0001\",\"files\":{\"dados/a\xC3\xA7\xC3\xA3o "
       "\xC3\xBC.pak\":{\"size\":0,\"mtime\":0,\"sha256\":\"AB\"}}}"},
      {"largest numbers",
       [] {
         LocalIndex i;
         // Both numbers are 2^64 - 1, the top of the range. They must come back digit for digit,
         // which a detour through a double would not allow, as it holds only 53 significant bits.
         i.insert("x", IndexEntry{18446744073709551615u, 18446744073709551615u, ""});
         return i;
       }(),
       R"({"version":"","files":{"x":{"size":18446744073709551615,)"
       R"("mtime":18446744073709551615,"sha256":""}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(write_local_index(dir.path(), c.index));
    EXPECT_EQ(read_file(dir.path() / ".norwen" / "index.json"), c.expected);
    // The temporary must have been renamed into place, not copied and left behind.
    EXPECT_FALSE(fs::exists(dir.path() / ".norwen" / "index.json.tmp"));
    EXPECT_EQ(read_local_index(dir.path()), c.index);
  }
}

// Enough entries that the text is written in several pieces; some paths
// need escapes, so the index read back keeps some texts in its arena and
// views the rest in the text it was read from.
LocalIndex many_entries_index() {
  LocalIndex index;
  index.version = "9";
  for (int i = 0; i < 8000; ++i) {
    // The test for 7 comes first, so 0, 7 and 35 get the quoted name, 5 and 10 the accented one,
    // and 1 becomes plain "d/1". The number at the end keeps all the paths distinct.
    const std::string name = i % 7 == 0 ? "d/\"quoted\" " : i % 5 == 0 ? "d/ação " : "d/";
    // The digest is one hex digit repeated 64 times, picked by the index: entry 17 has 64 times
    // '1'. Neighbouring entries thus differ in every member, and a mix-up between them shows.
    index.insert(name + std::to_string(i), IndexEntry{std::uint64_t(i), std::uint64_t(i * 7),
                                                      std::string(64, "0123456789abcdef"[i % 16])});
  }
  return index;
}

TEST(LocalIndexWriteTest, ManyEntriesRoundTrip) {
  const LocalIndex index = many_entries_index();
  TempDir dir;
  ASSERT_TRUE(write_local_index(dir.path(), index));
  // Guards the premise of the test: the text must exceed 512 KiB (524288 bytes), or it might no
  // longer be written in several pieces. Lower the entry count or shorten the digests and this
  // fails first.
  ASSERT_GT(fs::file_size(dir.path() / ".norwen/index.json"), 512u << 10);
  LocalIndex back = read_local_index(dir.path());
  EXPECT_EQ(back, index);
  // Every entry's members in the fixed order, whatever the order of entries.
  const auto doc = nlohmann::ordered_json::parse(read_file(dir.path() / ".norwen/index.json"));
  ASSERT_EQ(doc["files"].size(), 8000u);
  for (const auto& [path, entry] : doc["files"].items()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : entry.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"size", "mtime", "sha256"})) << path;
  }
  // What was read stays good as it changes, and in a copy that outlives it.
  LocalIndex changed = index;
  // One path of each kind: "d/1" was read without escapes, the quoted one needed unescaping, and
  // "d/new" is not in the index yet.
  for (const std::string path : {"d/1", "d/\"quoted\" 7", "d/new"}) {
    // This string dies at the end of each round, so `back` must store its own copy of the text; a
    // view of it would dangle by the comparison below.
    const std::string digest(64, 'e');
    back.insert(path, IndexEntry{1, 2, digest});
    changed.insert(path, IndexEntry{1, 2, std::string(64, 'e')});
  }
  const LocalIndex copy = back;
  // Drops the index that was read along with the text it holds. `copy` must not depend on either.
  back = LocalIndex{};
  EXPECT_EQ(copy, changed);
}

TEST(LocalIndexWriteTest, CreatesMissingInstallAndBookkeepingFolders) {
  TempDir dir;
  // None of a, b, client or .norwen exists yet; the write has to create the whole chain.
  const fs::path install = dir.path() / "a" / "b" / "client";
  ASSERT_TRUE(write_local_index(install, one_entry_index()));
  EXPECT_EQ(read_local_index(install), one_entry_index());
}

TEST(LocalIndexWriteTest, FailuresReportTheCauseAndKeepTheOldIndex) {
  struct Case {
    const char* name;
    // Runs after the old index is in place and just before the write.
    std::function<void(const fs::path& install)> sabotage;
    LocalIndex index;
    std::string error;
    bool has_old_index;  // false where the sabotage takes the index's place
  };
  LocalIndex bad_utf8 = one_entry_index();
  bad_utf8.insert("\xFF.bin", IndexEntry{1, 1, "x"});
  // The bad path is inserted last, behind 8000 good entries, so the encoder meets it only once
  // earlier pieces have gone to the temporary file.
  LocalIndex late_bad_utf8 = many_entries_index();  // fails after pieces were written
  late_bad_utf8.insert("\xFF.bin", IndexEntry{1, 1, "x"});
  // The system's reason follows "disk: " in the file failures. For bad UTF-8 the reason is the
  // JSON library's message, and its index 0 counts within the offending string, not the whole
  // document, so the early and the late failure report the same text. The rename case puts a
  // non-empty folder at index.json, which a file cannot replace.
  const Case cases[] = {
      {"temporary file cannot be created",
       [](const fs::path& install) { fs::create_directories(install / ".norwen/index.json.tmp"); },
       one_entry_index(), "disk: Is a directory", true},
      {"rename cannot replace",
       [](const fs::path& install) { fs::create_directories(install / ".norwen/index.json/x"); },
       one_entry_index(), "disk: Is a directory", false},
      {"bookkeeping folder cannot be created",
       [](const fs::path& install) { write_file(install / ".norwen", "a file"); },
       one_entry_index(), "disk: Not a directory", false},
      {"text that is not UTF-8", [](const fs::path&) {}, bad_utf8,
       "disk: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF", true},
      {"text that is not UTF-8, far into the index", [](const fs::path&) {}, late_bad_utf8,
       "disk: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path install = dir.path() / "client";
    const std::string old_text = R"({"version":"old","files":{}})";
    // Skipped where the sabotage needs index.json or .norwen itself for something else.
    if (c.has_old_index) write_file(install / ".norwen/index.json", old_text);
    c.sabotage(install);
    const Status written = write_local_index(install, c.index);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), c.error);
    if (c.has_old_index) {
      // Whatever stage failed, the previous index must be byte for byte what it was, as only a
      // successful rename may replace it.
      EXPECT_EQ(read_file(install / ".norwen/index.json"), old_text);
    }
    // An index that cannot be encoded leaves no partial text behind.
    if (c.error.find("UTF-8") != std::string::npos) {
      EXPECT_FALSE(fs::exists(install / ".norwen/index.json.tmp"));
    }
  }
}

TEST(LocalIndexWriteTest, LeftoverTemporaryFileIsOverwrittenByNextWrite) {
  TempDir dir;
  write_file(dir.path() / ".norwen/index.json", R"({"version":"old","files":{}})");
  // Far longer than the 25 bytes written next, so a write that did not truncate the leftover would
  // leave a tail of z's in the index.
  write_file(dir.path() / ".norwen/index.json.tmp", std::string(5000, 'z'));
  ASSERT_TRUE(write_local_index(dir.path(), LocalIndex{}));
  EXPECT_EQ(read_file(dir.path() / ".norwen/index.json"), R"({"version":"","files":{}})");
  EXPECT_FALSE(fs::exists(dir.path() / ".norwen/index.json.tmp"));
}

TEST(LocalIndexReadTest, MissingFileOrFolderIsEmpty) {
  TempDir dir;
  // The three situations are an install folder without bookkeeping, no install folder at all, and
  // a folder where the file should be. All read as a first run would, with nothing known.
  EXPECT_EQ(read_local_index(dir.path()), LocalIndex{});
  EXPECT_EQ(read_local_index(dir.path() / "nowhere"), LocalIndex{});
  fs::create_directories(dir.path() / ".norwen/index.json");  // a folder in its place
  EXPECT_EQ(read_local_index(dir.path()), LocalIndex{});
}

TEST(LocalIndexReadTest, AcceptsWhitespaceAndSkipsUnknownMembers) {
  TempDir dir;
  // Members come in another order than the writer's, files before version and sha256 before size,
  // with spaces, a tab and line breaks between tokens. Only the names may decide what a value is.
  write_file(dir.path() / ".norwen/index.json",
             " \n{ \"extra\": [1, {\"a\": null}], \"files\" :\t{\"p\": {\"sha256\": \"AB\", "
             "\"note\": true, \"mtime\": 5, \"size\": 7}}, \"version\": \"2\"}\r\n ");
  LocalIndex expected;
  expected.version = "2";
  expected.insert("p", IndexEntry{7, 5, "AB"});
  EXPECT_EQ(read_local_index(dir.path()), expected);
  // Unknown members are gone after the next write.
  ASSERT_TRUE(write_local_index(dir.path(), read_local_index(dir.path())));
  // Reading drops what it does not know, so rewriting also restores the compact form and the fixed
  // member order.
  EXPECT_EQ(read_file(dir.path() / ".norwen/index.json"),
            R"({"version":"2","files":{"p":{"size":7,"mtime":5,"sha256":"AB"}}})");
}

TEST(LocalIndexReadTest, SkippedValuesAndRepeatedNames) {
  // The entry most cases spell out as size 1, mtime 2 and sha256 "x"; any later duplicate has
  // other values, so a wrong pick is visible.
  const IndexEntry one{1, 2, "x"};
  struct Case {
    const char* name;
    std::string text;
    std::string version;
    std::vector<std::pair<std::string, IndexEntry>> files;
  };
  // A later duplicate is skipped like an unknown member, so even its type does not matter: a
  // second version of 7, a size of "big" or a files array does no harm. Skipped numbers need only
  // be representable as a double: 1e-400 rounds to zero and a 30-digit integer loses precision,
  // but both pass.
  const Case cases[] = {
      {"look-alike members inside a skipped value",
       R"({"x":{"version":"9","files":{"a":{"size":1,"mtime":2,"sha256":"x"}}},)"
       R"("version":"1","files":{}})",
       "1",
       {}},
      {"deeply nested skipped values",
       R"({"x":[[[{"a":[1,{"b":{}}]}]],null,true,-1,2.5],"version":"1","files":{"a":)"
       R"({"size":1,"y":{"size":"no"},"mtime":2,"z":[{}],"sha256":"x"}}})",
       "1",
       {{"a", one}}},
      {"a repeated name: the first one counts",
       R"({"version":"1","version":7,"files":{"a":{"size":1,"mtime":2,"sha256":"x",)"
       R"("size":"big"}},"files":[]})",
       "1",
       {{"a", one}}},
      {"unusual but well-formed skipped values",
       R"({"x":[-0,1e-400,123456789012345678901234567890,"\ud83c\udfae\u00e9\/",{"a":1,"a":2}],)"
       R"("version":"1","files":{}})",
       "1",
       {}},
      {"escaped names count as what they spell",
       R"({"v\u0065rsion":"1","files":{"\u0061":{"s\u0069ze":1,"mtime":2,"sha256":"x"}}})",
       "1",
       {{"a", one}}},
      {"a repeated path: the first entry counts",
       R"({"version":"","files":{"a":{"size":1,"mtime":2,"sha256":"x"},)"
       R"("a":{"size":5,"mtime":6,"sha256":"y"}}})",
       "",
       {{"a", one}}},
      {"paths repeated among others: each keeps its first entry",
       R"({"version":"1","files":{"a":{"size":1,"mtime":2,"sha256":"x"},)"
       R"("b":{"size":3,"mtime":4,"sha256":"y"},"a":{"size":5,"mtime":6,"sha256":"z"},)"
       R"("c":{"size":7,"mtime":8,"sha256":"w"},"b":{"size":9,"mtime":9,"sha256":"v"}}})",
       "1",
       {{"a", one}, {"b", IndexEntry{3, 4, "y"}}, {"c", IndexEntry{7, 8, "w"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / ".norwen/index.json", c.text);
    LocalIndex expected;
    expected.version = c.version;
    for (const auto& [path, entry] : c.files) expected.insert(path, entry);
    const LocalIndex read = read_local_index(dir.path());
    EXPECT_EQ(read, expected);
    // Entries keep the order of their first appearance, which look-ups by
    // position rely on.
    ASSERT_EQ(read.files.size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ(std::next(read.files.begin(), static_cast<std::ptrdiff_t>(i))->first,
                c.files[i].first);
      // The second argument is the position where the path is expected. For the b, c case, "b"
      // must be found at 1 and "c" at 2, although a repeated "a" stands between them in the text.
      const IndexEntry* found = read.find(c.files[i].first, i);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(*found, c.files[i].second);
    }
  }
}

TEST(LocalIndexReadTest, AnyBrokenRuleGivesTheEmptyIndexAndLeavesTheFile) {
  // A sound entry placed ahead of the broken one. The expected result is still the empty index, so
  // entries already read must be thrown away rather than returned as a partial index.
  const std::string good_entry = R"("a":{"size":1,"mtime":2,"sha256":"x"})";
  const auto doc = [&](const std::string& entry) {
    return R"({"version":"1","files":{)" + good_entry + "," + entry + "}}";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Numbers are judged by how they are written, not by value: 1e3, 2.0 and -0 are whole numbers
  // yet refused, and 18446744073709551616 is one past the largest uint64. A repeated path does not
  // excuse its entry either: the second "a" would lose to the first, but must still be complete.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "version=1"},
      {"top level is an array", R"([{"version":"1","files":{}}])"},
      {"only version", R"({"version":"1"})"},
      {"only files", R"({"files":{}})"},
      {"files is an array", R"({"version":"1","files":[]})"},
      {"version is a number", R"({"version":1,"files":{}})"},
      {"version is null", R"({"version":null,"files":{}})"},
      {"entry is a string", doc(R"("b":"x")")},
      {"entry without size", doc(R"("b":{"mtime":2,"sha256":"x"})")},
      {"entry without mtime", doc(R"("b":{"size":1,"sha256":"x"})")},
      {"entry without sha256", doc(R"("b":{"size":1,"mtime":2})")},
      {"negative size", doc(R"("b":{"size":-1,"mtime":2,"sha256":"x"})")},
      {"fractional size", doc(R"("b":{"size":1.5,"mtime":2,"sha256":"x"})")},
      {"size with exponent", doc(R"("b":{"size":1e3,"mtime":2,"sha256":"x"})")},
      {"size too large", doc(R"("b":{"size":18446744073709551616,"mtime":2,"sha256":"x"})")},
      {"negative mtime", doc(R"("b":{"size":1,"mtime":-2,"sha256":"x"})")},
      {"fractional mtime", doc(R"("b":{"size":1,"mtime":2.0,"sha256":"x"})")},
      {"mtime too large", doc(R"("b":{"size":1,"mtime":99999999999999999999,"sha256":"x"})")},
      {"size as text", doc(R"("b":{"size":"1","mtime":2,"sha256":"x"})")},
      {"sha256 as number", doc(R"("b":{"size":1,"mtime":2,"sha256":5})")},
      {"trailing value", R"({"version":"1","files":{}} {})"},
      {"trailing comma text", R"({"version":"1","files":{}},)"},
      {"NUL and more after the document",
       std::string(R"({"version":"1","files":{}})") + '\0' + "{"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"version":"1","files":{}})"},
      {"invalid UTF-8 in a string", "{\"version\":\"\xFF\",\"files\":{}}"},
      {"truncated", R"({"version":"1","files":{"a":{"size":1,"mt)"},
      {"version and files only inside a skipped value", R"({"x":{"version":"1","files":{}}})"},
      {"a broken entry after a repeated path", doc(R"("a":{"size":1,"mtime":2})")},
      {"negative zero size", doc(R"("b":{"size":-0,"mtime":2,"sha256":"x"})")},
      {"size with a leading zero", doc(R"("b":{"size":01,"mtime":2,"sha256":"x"})")},
      // Skipped values must still be JSON.
      {"missing comma in a skipped value",
       doc(R"("b":{"size":1,"mtime":2,"sha256":"x","n":[1 2]})")},
      {"bad literal in a skipped value", R"({"version":"1","files":{},"x":tru})"},
      {"literal run on in a skipped value", R"({"version":"1","files":{},"x":truex})"},
      {"bad escape in a skipped value", R"({"version":"1","files":{},"x":"\q"})"},
      {"lone surrogate in a skipped value", R"({"version":"1","files":{},"x":["\udc00"]})"},
      {"leading zero in a skipped value", R"({"version":"1","files":{},"x":01})"},
      {"number beyond a double in a skipped value", R"({"version":"1","files":{},"x":-1e400})"},
      {"crossed brackets in a skipped value", R"({"version":"1","files":{},"x":{"a":[}]})"},
      {"a repeated version that is not JSON", R"({"version":"1","files":{},"version":nul})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / ".norwen/index.json", c.text);
    EXPECT_EQ(read_local_index(dir.path()), LocalIndex{});
    // Reading is free of side effects; a file it cannot use stays as it was until the next write.
    EXPECT_EQ(read_file(dir.path() / ".norwen/index.json"), c.text);
  }
}

TEST(LocalIndexLookupTest, KeyIsTheManifestPathByteForByte) {
  LocalIndex index;
  index.insert("Data/Maps/a.pak", IndexEntry{1, 2, "x"});
  EXPECT_NE(index.find("Data/Maps/a.pak"), nullptr);
  // No case folding, no separator conversion and no path normalisation takes place, even where the
  // file system would treat the two names as the same file.
  EXPECT_EQ(index.find("data/maps/a.pak"), nullptr);
  EXPECT_EQ(index.find("Data\\Maps\\a.pak"), nullptr);
  EXPECT_EQ(index.find("Data/Maps/./a.pak"), nullptr);
  // A second insert of the same path replaces the entry, unlike a repeated path in the file, where
  // the first one counts. The size stays 1.
  index.insert("Data/Maps/a.pak", IndexEntry{3, 4, "y"});
  ASSERT_NE(index.find("Data/Maps/a.pak"), nullptr);
  EXPECT_EQ(*index.find("Data/Maps/a.pak"), (IndexEntry{3, 4, "y"}));
  EXPECT_EQ(index.files.size(), 1u);
}

// The table against an ordered map, through inserts, replacements and
// erasures in a mixed order, so that the probe chains wrap, collide and are
// closed up again after an erasure; also copies, which own their texts.
TEST(LocalIndexLookupTest, TableAgreesWithAMapThroughInsertsReplacementsAndErasures) {
  IndexFiles files;
  std::map<std::string, std::pair<std::uint64_t, std::string>> expected;
  // A linear congruential generator with a fixed seed, so each run draws the same numbers. The
  // multiplication is meant to wrap modulo 2^64.
  std::uint64_t state = 7;
  const auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // The low bits of such a generator repeat after short periods, so only the top 31 are used.
    // Every value is therefore below 2^31, and `value + 1` cannot overflow.
    return state >> 33;
  };
  // Compares both ways: each reference entry must be found in the table, and each entry met on a
  // walk must be in the reference. The size checks rule out duplicates. The ASSERT macros return
  // from this lambda only, so the caller carries on after a failure.
  const auto check = [](const IndexFiles& table, const auto& reference) {
    ASSERT_EQ(table.size(), reference.size());
    for (const auto& [path, value] : reference) {
      const IndexEntry* found = table.find(path);
      ASSERT_NE(found, nullptr) << path;
      EXPECT_EQ(*found, (IndexEntry{value.first, value.first + 1, value.second})) << path;
    }
    std::size_t walked = 0;
    for (const auto& [path, entry] : table) {
      EXPECT_EQ(reference.count(std::string(path)), 1u) << path;
      // Found where the walk met it, and from any other position too.
      EXPECT_EQ(table.find(path, walked), &entry) << path;
      EXPECT_EQ(table.find(path, walked + 1), &entry) << path;
      EXPECT_EQ(table.find(path, std::size_t(-1)), &entry) << path;
      ++walked;
    }
    EXPECT_EQ(walked, reference.size());
    EXPECT_EQ(table.find("d9/nowhere", 0), nullptr);
  };
  for (int step = 0; step < 6000; ++step) {
    // Few distinct paths, so that every operation often meets an existing one.
    const std::string path = "d" + std::to_string(next() % 7) + "/f" + std::to_string(next() % 300);
    const std::uint64_t value = next();
    // Up to 10 digits and up to 79 more characters, so a replacement is often longer or shorter
    // than the text it replaces.
    const std::string digest = std::to_string(value) + std::string(next() % 80, 'a');
    // Half the steps insert or replace, a quarter insert only if absent, and a quarter erase.
    switch (next() % 4) {
      case 0:
      case 1:
        files.insert_or_assign(path, IndexEntry{value, value + 1, digest});
        expected[path] = {value, digest};
        break;
      case 2: {
        // emplace must leave an existing entry alone and say whether it added one; std::map
        // follows the same rule and serves as the reference.
        const bool fresh = expected.emplace(path, std::pair{value, digest}).second;
        EXPECT_EQ(files.emplace(path, IndexEntry{value, value + 1, digest}), fresh);
        break;
      }
      default:
        // Erasing an absent path is part of the test: both sides must then report that nothing was
        // removed.
        EXPECT_EQ(files.erase(path), expected.erase(path));
    }
    // Runs after steps 999, 1999 and so on, as a full comparison at every step would be slow.
    // Errors in closing up a chain thus surface within 1000 steps.
    if (step % 1000 == 999) check(files, expected);
  }
  check(files, expected);
  EXPECT_EQ(files.find("d9/nowhere"), nullptr);

  IndexFiles copy = files;
  files = IndexFiles{};  // the copy must not view the original's texts
  check(copy, expected);
  EXPECT_NE(copy, files);
  // Walks the reference map, not the table being emptied, so the erasures cannot disturb the
  // iteration.
  for (const auto& [path, value] : expected) copy.erase(path);
  // Equality is about entries: a table emptied by erasures equals one that never held any,
  // whatever room it still has.
  EXPECT_EQ(copy, files);
  // A look-up must also come to an end, and find nothing, in a table whose entries have all been
  // erased.
  EXPECT_EQ(copy.find("d0/f0"), nullptr);

  // A moved-from table is empty and takes new entries of its own.
  copy.insert_or_assign("kept", IndexEntry{1, 2, "x"});
  IndexFiles moved = std::move(copy);
  // `copy` is used on purpose after the move. Its size of 1 below shows that "kept" went along
  // with the move, and `moved` must not see "other", so the two share no storage.
  copy.insert_or_assign("other", IndexEntry{3, 4, "y"});
  EXPECT_EQ(copy.size(), 1u);
  ASSERT_NE(moved.find("kept"), nullptr);
  EXPECT_EQ(*moved.find("kept"), (IndexEntry{1, 2, "x"}));
  EXPECT_EQ(moved.find("other"), nullptr);
}

TEST(IndexMtimeTest, WholeSecondsSince1970TruncatedAndClampedAtZero) {
  using namespace std::chrono;
  // Times are held in milliseconds so that a case can carry a fraction of a second for the
  // conversion to drop.
  struct Case {
    const char* name;
    sys_time<milliseconds> time;
    std::uint64_t expected;
  };
  const sys_time<milliseconds> epoch{};
  // 1999 ms gives 1, not 2, so the fraction is cut off and not rounded. Times before the epoch
  // give 0; converted to the unsigned result without the clamp, a negative count would turn into
  // an enormous one.
  const Case cases[] = {
      {"the epoch", epoch, 0},
      {"fraction dropped", epoch + milliseconds(1999), 1},
      {"a recent time", epoch + seconds(1700000000) + milliseconds(999), 1700000000},
      {"half a second before 1970", epoch - milliseconds(500), 0},
      {"1960", epoch - seconds(315619200), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The epoch of file_clock is up to the implementation, so the case's system time is converted
    // instead of counted in file_clock ticks.
    EXPECT_EQ(index_mtime(file_clock::from_sys(c.time)), c.expected);
  }
}

TEST(IndexMtimeTest, ReadsRealFileTimes) {
  using namespace std::chrono;
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write_file(file, "x");
  const sys_time<seconds> epoch{};
  // The same rules on times that went through the file system: the 750 ms must not round up to
  // 1234567891.
  fs::last_write_time(file, file_clock::from_sys(epoch + seconds(1234567890) + milliseconds(750)));
  EXPECT_EQ(index_mtime(fs::last_write_time(file)), 1234567890u);
  // 365 days before the epoch, a time a file may really carry, clamps to 0.
  fs::last_write_time(file, file_clock::from_sys(epoch - seconds(86400 * 365)));
  EXPECT_EQ(index_mtime(fs::last_write_time(file)), 0u);
}

}  // namespace
}  // namespace norwen
