/*
 * Checks the manifest reader against a folder of sample files and against texts written out here,
 * then the exec mark, the ManifestFiles list and the UTC time functions. Text goes through
 * read_manifest into a Manifest, which the tests compare with expected values or send through
 * write_manifest and back. Reading and judging are separate steps: a text may read and still be
 * refused by validate_manifest. Indexing the list gives a ManifestFileView, from which a
 * ManifestFile can be made.
 */
#include "release/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "release/manifest_writer.h"
#include "release/utc_time.h"
#include "support/test_support.h"

namespace norwen {
namespace {

// Every file in the corpus says by its name whether it must read.
TEST(ReadManifest, Corpus) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(MANIFEST_CORPUS_DIR)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const bool expect_pass = name.starts_with("pass_");
    // A name with neither prefix stops the test; without this check a misnamed sample would simply
    // be expected not to read.
    ASSERT_TRUE(expect_pass || name.starts_with("fail_"));
    EXPECT_EQ(read_manifest(testing::read_file(entry.path())).has_value(), expect_pass);
    ++seen;
  }
  // An empty folder would otherwise pass without anything having been checked.
  EXPECT_GT(seen, 0);
}

TEST(ReadManifest, FillsEveryMemberAndDefaults) {
  // The members stand in reverse of the usual order, with format last, so the reader may not count
  // on seeing format first. The JSON name delete ends up in obsolete.
  const auto m = read_manifest(R"({
    "min_launcher": "0.2", "status_url": "http://s/status", "news": [
      {"title": "Patch", "date": "1 May", "url": "https://w/p", "summary": "s"},
      {"title": "Only a title"}],
    "delete": ["old/a", "old/b"], "files": [
      {"path": "bin/game", "size": 3, "sha256": "AB"},
      {"sha256": "cd", "path": "data/x.pak", "size": 0}],
    "args": ["--a", "two words"], "launch": "bin/game", "files_base": "https://cdn/f/",
    "version": "1.2.3", "format": 1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->files_base, "https://cdn/f/");
  EXPECT_EQ(m->launch, "bin/game");
  EXPECT_EQ(m->args, (std::vector<std::string>{"--a", "two words"}));
  // Digests are kept as written: AB stays in capitals, and two characters are enough for the
  // reader.
  EXPECT_EQ(m->files, (std::vector<ManifestFile>{{"bin/game", 3, "AB"}, {"data/x.pak", 0, "cd"}}));
  EXPECT_EQ(m->obsolete, (std::vector<std::string>{"old/a", "old/b"}));
  EXPECT_EQ(m->news, (std::vector<NewsItem>{{"Patch", "1 May", "https://w/p", "s"},
                                            {"Only a title", "", "", ""}}));
  EXPECT_EQ(m->status_url, "http://s/status");
  EXPECT_EQ(m->min_launcher, "0.2");

  const auto minimal = read_manifest(R"({"format":1,"version":"","launch":"g","files":[]})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->files_base, "files/");
  EXPECT_TRUE(minimal->args.empty() && minimal->obsolete.empty() && minimal->news.empty());
  EXPECT_EQ(minimal->status_url, "");
  EXPECT_EQ(minimal->min_launcher, "");
}

TEST(ReadManifest, DecodesEscapes) {
  const auto m = read_manifest(
      R"({"format":1,"version":"\u00e9\ud83c\udfae\n\"","launch":"a\/b","files":[]})");
  ASSERT_TRUE(m);
  // The surrogate pair d83c dfae joins into U+1F3AE, from 0x10000 + (0x3c << 10) + 0x3ae, which
  // takes four bytes in UTF-8. Encoded one by one, the halves would not be valid UTF-8.
  EXPECT_EQ(m->version, "\xC3\xA9\xF0\x9F\x8E\xAE\n\"");
  EXPECT_EQ(m->launch, "a/b");

  // File records mixing decoded and in-place texts, members in any order.
  const auto files = read_manifest(R"({"format":1,"version":"","launch":"a","files":[
      {"path":"d\u00e9/a","size":1,"sha256":"A\u0042"},
      {"sha256":"cd","size":2,"path":"plain"},
      {"size":3,"path":"x\\y","sha256":"ef"}]})");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->files, (std::vector<ManifestFile>{
                              {"d\xC3\xA9/a", 1, "AB"}, {"plain", 2, "cd"}, {"x\\y", 3, "ef"}}));
}

// The reader hands the caller the very buffers the file list lives in, once
// each, before it fills them; without an advice it reads the same.
TEST(ReadManifest, HandsTheFileListsBuffersToTheAdvice) {
  struct Range {
    const char* begin;
    std::size_t size;
    bool holds(const void* p, std::size_t n) const {
      const char* at = static_cast<const char*>(p);
      return at >= begin && at + n <= begin + size;
    }
  };
  // The callback captures nothing, so it can reach this list only because the list is static.
  // Static contents outlive the test body, hence the clear: a repeated run in the same process
  // would otherwise count old ranges.
  static std::vector<Range> advised;
  advised.clear();
  std::string text = R"({"format":1,"version":"","launch":"a","files":[)";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) text += ",";
    text += R"({"path":"dir/file)" + std::to_string(i) + R"(","size":1,"sha256":"ab"})";
  }
  text += "]}";
  const auto m = read_manifest(text, [](void* data, std::size_t size) {
    advised.push_back({static_cast<const char*>(data), size});
  });
  ASSERT_TRUE(m);
  ASSERT_EQ(m->files.size(), 200u);
  // Two ranges for 200 entries: the advice is given per buffer, not per file.
  ASSERT_EQ(advised.size(), 2u);
  const auto in_an_advised_range = [](const void* p, std::size_t n) {
    return std::any_of(advised.begin(), advised.end(),
                       [&](const Range& r) { return r.holds(p, n); });
  };
  const ManifestFileView first = m->files[0];
  const ManifestFileView last = m->files[199];
  EXPECT_TRUE(in_an_advised_range(first.path.data(), first.path.size()));
  EXPECT_TRUE(in_an_advised_range(last.sha256.data(), last.sha256.size()));
  EXPECT_EQ(read_manifest(text), m);
  // The in-place reader is handed a copy, so text itself is not given up to it.
  EXPECT_EQ(read_manifest_in_place(std::string(text)), m);
}

// A file entry's "exec": true only, or absent; a wrong type does not read,
// a spelled-out false reads and is refused with the path.
TEST(ExecMark, ReadingAndRules) {
  const std::string digest(64, 'a');
  // The members go into the first entry only. The second has no mark in any case, so the test also
  // sees whether one entry's mark spills into the next.
  const auto document = [&](const std::string& members) {
    return R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)"
           R"({"path": "bin/helper", "size": 5, "sha256": ")" +
           digest + "\"" + members + R"(}, {"path": "data/a", "size": 1, "sha256": ")" + digest +
           R"("}]})";
  };
  const struct Case {
    const char* name;
    std::string text;
    bool reads;
    // Three states: absent, true and false. A false is kept as read, so that validate_manifest can
    // refuse it with the path, and executable() treats it like absent.
    std::optional<bool> exec;
    std::string error;  // of validate_manifest; empty: valid
  } cases[] = {
      {"absent", document(""), true, std::nullopt, ""},
      {"true", document(R"(, "exec": true)"), true, true, ""},
      {"beside a compressed form", document(R"(, "exec": true, "zstd": 4)"), true, true, ""},
      {"false", document(R"(, "exec": false)"), true, false,
       "bad_manifest: exec of bin/helper is false: only true marks a program"},
      {"a number", document(R"(, "exec": 1)"), false, {}, ""},
      {"a string", document(R"(, "exec": "true")"), false, {}, ""},
      {"null", document(R"(, "exec": null)"), false, {}, ""},
      {"an array", document(R"(, "exec": [true])"), false, {}, ""},
      {"given twice", document(R"(, "exec": true, "exec": true)"), false, {}, ""},
      {"misspelt literal", document(R"(, "exec": tru)"), false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> m = read_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.reads);
    if (!m) continue;
    EXPECT_EQ(m->files[0].exec, c.exec);
    EXPECT_EQ(m->files[0].executable(), c.exec.value_or(false));
    EXPECT_EQ(m->files[1].exec, std::nullopt);
    const Status valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
  }
}

TEST(ExecMark, WrittenOnlyWhereGivenAndReadBack) {
  const std::string digest(64, 'a');
  Manifest m;
  m.format = 1;
  m.version = "2";
  m.launch = "a";
  // The fourth value is the zstd size and the fifth the mark, so a marked file without a
  // compressed form needs nullopt in between. The entry b carries both, which fixes their order in
  // the text: zstd, then exec.
  m.files = {{"a", 5, digest, std::nullopt, true}, {"b", 10, digest, 4, true}, {"c", 1, digest}};
  const auto text = write_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"({"path": "a", "size": 5, "sha256": ")" + digest + R"(", "exec": true})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"(", "zstd": 4, "exec": true})"), std::string::npos) << *text;
  // Searched from the entry of c onward, because a and b do have the member.
  EXPECT_EQ(text->find(R"("exec")", text->find(R"("path": "c")")), std::string::npos);
  const std::optional<Manifest> back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(validate_manifest(*back));
  // The list keeps the mark through a copy out and a replacement.
  EXPECT_EQ(back->files.to_vector()[1].exec, true);
  ManifestFiles files = back->files;
  // The new entry brings no mark, so the old one must go, while that of its neighbour must stay.
  files.replace(0, ManifestFile{"a", 5, digest});
  EXPECT_EQ(files[0].exec, std::nullopt);
  EXPECT_EQ(files[1].exec, true);
}

TEST(ManifestFilesTest, ListsCopiesAndReplacesInOrder) {
  ManifestFiles files = {{"a", 1, "aa"}, {"", 0, ""}};
  files.append("c/d", 3, "cc");
  files.push_back({"e", 4, "ee"});
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[2], (ManifestFileView{"c/d", 3, "cc"}));
  EXPECT_EQ(files, (std::vector<ManifestFile>{
                       {"a", 1, "aa"}, {"", 0, ""}, {"c/d", 3, "cc"}, {"e", 4, "ee"}}));

  // A copy keeps its own texts through changes to, and the end of, the original.
  auto original = std::make_unique<ManifestFiles>(files);
  const ManifestFiles copy = *original;
  // Both new texts are longer than the old ones, 64 characters in place of 2 for the digest, so
  // the list has to find room for them without disturbing the entries behind.
  original->replace(0, {"changed", 9, std::string(64, 'f')});
  EXPECT_EQ((*original)[0], (ManifestFileView{"changed", 9, std::string(64, 'f')}));
  EXPECT_EQ((*original)[1], files[1]);  // the others stay
  EXPECT_NE(*original, files);
  // Ends the original while the copy lives on. A copy that still pointed into the original's texts
  // would read freed memory in the comparisons below.
  original.reset();
  EXPECT_EQ(copy, files);
  EXPECT_EQ(copy.to_vector(), files.to_vector());

  const auto found =
      std::find_if(copy.begin(), copy.end(), [](const ManifestFileView f) { return f.size == 3; });
  // Subtracting iterators gives the index: size 3 belongs to the third entry, so 2.
  EXPECT_EQ(found - copy.begin(), 2);
  EXPECT_EQ(ManifestFile(*found), (ManifestFile{"c/d", 3, "cc"}));

  files.clear();
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(files, ManifestFiles{});
}

// The one form a release writes times in, and everything near it refused.
TEST(UtcTime, ReadsOneFormOnly) {
  struct Case {
    const char* text;
    // Seconds since the start of 1970, or nullopt for a text that must be refused. 2027-01-09 lies
    // 20827 days after that start, and 20827 * 86400 + 43200 for noon gives 1799496000.
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-09T12:00:00Z", 1'799'496'000},
      {"2028-02-29T23:59:59Z", 1'835'481'599},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
      {"2027-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2027-04-31T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-00-10T00:00:00Z", std::nullopt},
      {"2027-01-00T00:00:00Z", std::nullopt},
      {"2027-01-09T24:00:00Z", std::nullopt},
      {"2027-01-09T12:60:00Z", std::nullopt},
      {"2027-01-09T12:00:60Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2027-01-09T12:00:00", std::nullopt},
      {"2027-01-09T12:00:00z", std::nullopt},
      {"2027-01-09 12:00:00Z", std::nullopt},
      {"2027-01-09T12:00:00+00:00", std::nullopt},
      {"2027-01-09T12:00:00.5Z", std::nullopt},
      {"2027-1-09T12:00:00Z", std::nullopt},
      {"+027-01-09T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_time(c.text), c.seconds);
    // An accepted text must come back from format_utc_time letter for letter, so reading and
    // writing agree on one spelling.
    if (c.seconds) {
      EXPECT_EQ(format_utc_time(*c.seconds), c.text);
    }
  }
}

}  // namespace
}  // namespace norwen
