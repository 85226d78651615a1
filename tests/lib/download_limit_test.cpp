/*
 * Checks how a download speed limit is read from text, first by handing strings straight to the
 * parser, then through the environment variable and the launcher settings. Both tests walk a table
 * whose rows give an input and either the expected limit or the expected error text. A good result
 * holds an optional: a number of bytes per second, or nothing when the text asks for no limit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/launcher_environment.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using testing::ScopedEnv;

// Unsigned 64-bit, because the largest row, 17179869183 * GiB, is 2^64 - 2^30 and would overflow a
// signed type.
constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

TEST(DownloadLimit, ReadsBytesPerSecondWithBinarySuffixes) {
  struct Case {
    const char* text;
    // Also none in the rows that fail, where it is not compared. "0.000" gives none, but "0.5" is
    // an error although it drops to 0 whole bytes: only a written zero lifts the limit.
    std::optional<std::uint64_t> limit;  // none: no limit
    const char* reason;                  // nullptr: read
  } cases[] = {
      {"500K", 500 * KiB, nullptr},
      {"500k", 500 * KiB, nullptr},
      {"2M", 2 * MiB, nullptr},
      {"1G", GiB, nullptr},
      {"1048576", MiB, nullptr},
      {"65536", 64 * KiB, nullptr},
      {"64K", 64 * KiB, nullptr},
      {"1.5M", 3 * MiB / 2, nullptr},
      {"0.25G", GiB / 4, nullptr},
      // A fraction of a byte is dropped, not rounded up.
      {"100.9999K", 103423, nullptr},
      {"65536.7", 65536, nullptr},
      {"1.000000001G", GiB + 1, nullptr},
      {"007M", 7 * MiB, nullptr},
      {"17179869183G", 17179869183 * GiB, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"0", std::nullopt, nullptr},
      {"0K", std::nullopt, nullptr},
      {"0.000", std::nullopt, nullptr},
      {"", std::nullopt, "empty"},
      {"-1", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"+1M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"10X", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"2MB", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"2 M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {" 2M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {".5M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"5.M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"1.2.3M", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"1e6", std::nullopt, "not bytes per second (a number, then K, M, G or nothing)"},
      {"1.0000000001G", std::nullopt, "more than 9 digits after the point"},
      {"18446744073709551616", std::nullopt, "too large"},
      {"17179869184G", std::nullopt, "too large"},
      {"99999999999999999999999999999999999999999G", std::nullopt, "too large"},
      {"65535", std::nullopt, "below the smallest limit, 64K (0 means none)"},
      {"63.9K", std::nullopt, "below the smallest limit, 64K (0 means none)"},
      {"0.5", std::nullopt, "below the smallest limit, 64K (0 means none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto limit = parse_download_limit("--limit-rate", c.text);
    if (c.reason == nullptr) {
      // ASSERT rather than EXPECT, since the next line dereferences the result; a failure here
      // ends the test, so later rows do not run.
      ASSERT_TRUE(limit) << limit.error();
      EXPECT_EQ(*limit, c.limit);
    } else {
      ASSERT_FALSE(limit);
      // The name passed in leads the message and the text is quoted as given, as in --limit-rate
      // "2MB": not bytes per second, and so on.
      EXPECT_EQ(limit.error(), std::string("--limit-rate \"") + c.text + "\": " + c.reason);
    }
  }
}

TEST(DownloadLimit, TheVariableIsReadAtEveryCallAndABadOneIsAnError) {
  struct Case {
    // No value means the variable is unset. An empty one gives no limit here, while the parser
    // called directly refuses empty text.
    std::optional<std::string> value;
    std::optional<std::uint64_t> limit;
    const char* error;  // nullptr: read
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},  // as an empty proxy variable: unset
      {"0", std::nullopt, nullptr},
      {"1M", MiB, nullptr},
      {"fast", std::nullopt,
       "network: NORWEN_DOWNLOAD_LIMIT \"fast\": not bytes per second (a number, then K, M, G "
       "or nothing)"},
      // Bytes that are no UTF-8 are shown as U+FFFD, never passed on raw.
      {"1\xFFM", std::nullopt,
       "network: NORWEN_DOWNLOAD_LIMIT \"1\xEF\xBF\xBDM\": not bytes per second (a number, then "
       "K, M, G or nothing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Set before the settings are read, and changed on each pass within one process, so a value
    // remembered from an earlier row would fail a later one.
    ScopedEnv env("NORWEN_DOWNLOAD_LIMIT", c.value);
    const auto settings = read_launcher_settings();
    if (c.error == nullptr) {
      ASSERT_TRUE(settings.download_rate_limit) << settings.download_rate_limit.error().text();
      EXPECT_EQ(*settings.download_rate_limit, c.limit);
    } else {
      // The error sits in this one field, so the settings object itself is still returned when the
      // variable is bad.
      ASSERT_FALSE(settings.download_rate_limit);
      EXPECT_EQ(settings.download_rate_limit.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace norwen
