#include "release/install_path.h"

#include <gtest/gtest.h>

namespace norwen {
namespace {

TEST(SafeRelativePath, AcceptsAndNormalises) {
  struct Case {
    std::string_view in;
    const char* out;
  } cases[] = {
      {"client/game.exe", "client/game.exe"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"...", "..."},
      {"x/.norwen/y", "x/.norwen/y"},
      {".norwenx/a", ".norwenx/a"},
      {"a/.", "a"},
      {"a//", "a"},
      {"x//.norwen", "x/.norwen"},
      {" a /b. ", " a /b. "},  // names pass byte for byte
      {"dir/\xC3\xA9t\xC3\xA9.pak", "dir/\xC3\xA9t\xC3\xA9.pak"},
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
