/*
 * Checks the text an Error gives and how an error travels through the propagation macros. The text
 * tests compare whole strings, so a changed code name or separator fails here. The macro test runs
 * through three small helpers, each built on the one before, so an error about one character has
 * to cross two callers and come out of both a Result and a Status.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/result.h"

namespace norwen {
namespace {

TEST(ErrorText, IsCodeColonBlankDetail) {
  struct Case {
    ErrorCode code;
    const char* detail;
    const char* text;
  } cases[] = {
      {ErrorCode::network, "HTTP 404 Not Found for manifest",
       "network: HTTP 404 Not Found for manifest"},
      {ErrorCode::bad_manifest, "invalid path \"a\\\\b\"", "bad_manifest: invalid path \"a\\\\b\""},
      {ErrorCode::launcher_outdated, "manifest format 2", "launcher_outdated: manifest format 2"},
      {ErrorCode::corrupt, "a failed verification", "corrupt: a failed verification"},
      {ErrorCode::in_use, "a: Text file busy", "in_use: a: Text file busy"},
      {ErrorCode::disk, "no local data dir", "disk: no local data dir"},
      {ErrorCode::launch, "/x/game: No such file or directory",
       "launch: /x/game: No such file or directory"},
      // An empty detail never leaves a bare code behind.
      {ErrorCode::disk, "", "disk: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error e(c.code, c.detail);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.code(), c.code);
  }
  // A detail that holds ": " itself comes back whole, not cut at a separator.
  EXPECT_EQ(Error(ErrorCode::launch, "/a:b: c").detail(), "/a:b: c");
}

TEST(ErrorText, FixedTexts) {
  EXPECT_EQ(busy_error().text(), "busy: update in progress");
  EXPECT_EQ(not_checked_error().text(), "not_checked: run check first");
  EXPECT_EQ(needs_update_error().text(), "needs_update: client is not up to date");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error(ErrorCode::bad_manifest, std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_digits(const char* s) {
  int total = 0;
  for (; *s; ++s) {
    NORWEN_ASSIGN_OR_RETURN(int d, parse_digit(*s));
    total += d;
  }
  return total;
}

Status all_digits(const char* s) {
  // Only success or failure matters here: the sum is dropped, and a failure leaves as a Status.
  NORWEN_TRY(sum_digits(s));
  return {};
}

TEST(Result, MacrosPassTheFirstErrorOnUnchanged) {
  EXPECT_EQ(*sum_digits("123"), 6);
  // '1' is added, then 'x' returns from the loop, so '2' and 'y' are not looked at and the text
  // names x.
  const Result<int> bad = sum_digits("1x2y");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "bad_manifest: not a digit: x");
  EXPECT_TRUE(all_digits("42"));
  EXPECT_EQ(all_digits("4?").error().text(), "bad_manifest: not a digit: ?");
}

}  // namespace
}  // namespace norwen
