/*
 * Checks which paths from a manifest may be used inside the install folder, and how refused ones
 * are reported. safe_relative_path returns the normalised path, and check_relative_path must reach
 * the same verdict on the same input; both report a refusal as bad_manifest with the path in
 * quotes. PathsByFile goes further and compares a path with those added before it. quoted_literal
 * is tested last, on the kind of escapes that the expected error texts also show.
 */
#include "release/install_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norwen {
namespace {

TEST(SafeRelativePath, AcceptsAndNormalises) {
  // Empty names and single dots drop out after the first name, so a//b/ and a/./b both become a/b.
  // The bookkeeping folder is refused only as the first name, which is why x/.norwen/y passes.
  // Device names take one digit, so COM10 is an ordinary name, and norwen~1x is no short name
  // because a letter follows the number.
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"client/game.exe", "client/game.exe"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"x/.norwen/y", "x/.norwen/y"},
      {".norwenx/a", ".norwenx/a"},
      {"a/.", "a"},
      {"a//", "a"},
      {"x//.norwen", "x/.norwen"},
      {" a/ b", " a/ b"},  // names pass byte for byte
      {"Dir/\xC3\xA9t\xC3\xA9.pak", "Dir/\xC3\xA9t\xC3\xA9.pak"},
      // Near what Windows keeps out, but names it stores as written.
      {".. .txt", ".. .txt"},
      {"a.b/.c", "a.b/.c"},
      {"CONSOLE/con_x/x.con", "CONSOLE/con_x/x.con"},
      {"COM/COM10/LPT/nul-a.txt", "COM/COM10/LPT/nul-a.txt"},
      {"com\xC2\xB9x/lpt\xE2\x81\xB4", "com\xC2\xB9x/lpt\xE2\x81\xB4"},  // superscript 4
      {"norwen~/norwen~1x/x/NORWEN~1", "norwen~/norwen~1x/x/NORWEN~1"},
      {".norwen-x/a", ".norwen-x/a"},
      {"it's (1) #2 & [3] {4} 100% = ok!", "it's (1) #2 & [3] {4} 100% = ok!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = safe_relative_path(c.in);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->string(), c.out);
    EXPECT_TRUE(r->is_relative());
    EXPECT_TRUE(check_relative_path(c.in));
  }
}

TEST(SafeRelativePath, RejectsWithTheQuotedPath) {
  struct Case {
    // A view and not a C string, because a few inputs hold a NUL and must give their length; made
    // from a plain literal, the view would end at that NUL.
    std::string_view in;
    const char* text;
  } cases[] = {
      {"", R"(bad_manifest: invalid path "")"},
      {".", R"(bad_manifest: invalid path ".")"},
      {"./a", R"(bad_manifest: invalid path "./a")"},
      {"..", R"(bad_manifest: invalid path "..")"},
      {"../a", R"(bad_manifest: invalid path "../a")"},
      {"a/../b", R"(bad_manifest: invalid path "a/../b")"},
      {"a/..", R"(bad_manifest: invalid path "a/..")"},
      {"/a", R"(bad_manifest: invalid path "/a")"},
      {"//server/share/a", R"(bad_manifest: invalid path "//server/share/a")"},
      {"a\\b", R"(bad_manifest: invalid path "a\\b")"},
      {"C:/x", R"(bad_manifest: invalid path "C:/x")"},
      {"a:b", R"(bad_manifest: invalid path "a:b")"},
      // The operating system reads a path only up to a NUL.
      {std::string_view("..\0", 3), R"(bad_manifest: invalid path "..\0")"},
      {std::string_view("game\0.exe", 9), R"(bad_manifest: invalid path "game\0.exe")"},
      {std::string_view("\0", 1), R"(bad_manifest: invalid path "\0")"},
      {".norwen", R"(bad_manifest: invalid path ".norwen")"},
      {".norwen/index.json", R"(bad_manifest: invalid path ".norwen/index.json")"},
      {"//", R"(bad_manifest: invalid path "//")"},
      // Other spellings of the bookkeeping folder, for case-blind file systems.
      {".NORWEN/index.json", R"(bad_manifest: invalid path ".NORWEN/index.json")"},
      {".Norwen", R"(bad_manifest: invalid path ".Norwen")"},
      {"./.norwen", R"(bad_manifest: invalid path "./.norwen")"},
      {"a/./../b", R"(bad_manifest: invalid path "a/./../b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = safe_relative_path(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    const Status checked = check_relative_path(c.in);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.text);
  }
}

// The install folder lies on Windows: names it would store as something
// else, or not at all, are refused in every position.
TEST(SafeRelativePath, RejectsNamesWindowsWouldNotStoreAsWritten) {
  // Windows drops dots and blanks at the end of a name, so ".norwen." would open .norwen itself,
  // and NORWEN~1 has the shape of the short name it can give that folder. A device keeps its
  // meaning with an extension, which is why Prn.tar.gz fails, and the superscript digits 1 to 3
  // count as COM and LPT numbers too.
  struct Case {
    // One input is split into "a\x01" and "b" because \x takes in all hex digits that follow:
    // \x01b would be the single byte 0x1b.
    std::string_view in;
    const char* quoted;
  } cases[] = {
      // Read as the bookkeeping folder.
      {".norwen.", R"(".norwen.")"},
      {".norwen /index.json", R"(".norwen /index.json")"},
      {".Norwen../index.json", R"(".Norwen../index.json")"},
      {"NORWEN~1/index.json", R"("NORWEN~1/index.json")"},
      {"norwen~12", R"("norwen~12")"},
      // Trailing dots and blanks.
      {"...", R"("...")"},
      {"a/...", R"("a/...")"},
      {"data./x", R"("data./x")"},
      {"x/game.exe ", R"("x/game.exe ")"},
      {" a /b", R"(" a /b")"},
      // Devices, in any case, with any extension, anywhere.
      {"CON", R"("CON")"},
      {"x/NUL.txt", R"("x/NUL.txt")"},
      {"aux/x", R"("aux/x")"},
      {"Prn.tar.gz", R"("Prn.tar.gz")"},
      {"nul .txt", R"("nul .txt")"},
      {"com1", R"("com1")"},
      {"x/COM9.log", R"("x/COM9.log")"},
      {"lpt5", R"("lpt5")"},
      {"LPT9.dat/x", R"("LPT9.dat/x")"},
      {"COM\xC2\xB9", "\"COM\xC2\xB9\""},
      {"lpt\xC2\xB2.txt", "\"lpt\xC2\xB2.txt\""},
      {"x/Com\xC2\xB3", "\"x/Com\xC2\xB3\""},
      // Control characters, and the characters Windows refuses.
      {"a\x01"
       "b",
       R"("a\u{1}b")"},
      {"data/line\nbreak", R"("data/line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"data/\x1b[2J", R"("data/\u{1b}[2J")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"next\xC2\x85line", R"("next\u{85}line")"},
      {"a<b", R"("a<b")"},
      {"a>b", R"("a>b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a|b", R"("a|b")"},
      {"what?", R"("what?")"},
      {"x/*.pak", R"("x/*.pak")"},
  };
  for (const Case& c : cases) {
    // The trace uses the escaped text, so the raw ESC in one input does not reach the terminal
    // through it.
    SCOPED_TRACE(c.quoted);
    const auto r = safe_relative_path(c.in);
    ASSERT_FALSE(r) << r->string();
    EXPECT_EQ(r.error().text(), std::string("bad_manifest: invalid path ") + c.quoted);
    EXPECT_FALSE(check_relative_path(c.in));
  }
}

TEST(PathsByFile, RefusesPathsThatDifferOnlyInLetterCase) {
  PathsByFile paths;
  // Three of these spell one path, Data/A.pak, and may all be added. Data/A.pak and data/b.pak
  // write the folder differently but name different files, so that is no clash either.
  for (const char* path : {"Data/A.pak", "data/b.pak", "Data//A.pak", "Data/./A.pak", "data/c"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(paths.add(path)) << "a spelling of one name, or another file";
  }
  struct Case {
    const char* path;
    // The error quotes the new path as given and the earlier one as it was first added:
    // Data/A.pak, not the later Data//A.pak.
    const char* error;
  } cases[] = {
      {"data/a.pak",
       R"(bad_manifest: invalid path "data/a.pak": names the same file as "Data/A.pak" on Windows)"},
      {"DATA//B.PAK",
       R"(bad_manifest: invalid path "DATA//B.PAK": names the same file as "data/b.pak" on Windows)"},
      {"data/C",
       R"(bad_manifest: invalid path "data/C": names the same file as "data/c" on Windows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status added = paths.add(c.path);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), c.error);
  }
  // Past many growths of its table, twins are still found and others not.
  PathsByFile many;
  std::vector<std::string> names;
  // These are 20000 different names over 97 folders. 12345 % 97 is 26, so f12345 exists only in
  // d26: the same file name in d5 is new, while D26/F12345 is a twin.
  for (int i = 0; i < 20000; ++i)
    names.push_back("d" + std::to_string(i % 97) + "/f" + std::to_string(i));
  for (const std::string& name : names) ASSERT_TRUE(many.add(name)) << name;
  EXPECT_TRUE(many.add("d5/f12345")) << "another folder";
  EXPECT_EQ(
      many.add("D26/F12345").error().text(),
      R"(bad_manifest: invalid path "D26/F12345": names the same file as "d26/f12345" on Windows)");
}

TEST(QuotedLiteral, EscapesLikeErrorTextsNeed) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // NEXT LINE, a C1 control
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE", "\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE\""},
      {"it's", R"("it's")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quoted_literal(c.in), c.out);
  }
}

}  // namespace
}  // namespace norwen
