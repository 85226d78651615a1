#include "release/version.h"

#include <gtest/gtest.h>

namespace norwen {
namespace {

TEST(VersionIsOlderTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      // The launcher 0.1.0 against manifest minimums.
      {"0.1.0", "0.1.0", false},
      {"0.1.0", "0.1", false},  // a missing position counts as 0
      {"0.1.0", "0.1.1", true},
      {"0.1.0", "0.2", true},
      {"0.1.0", "1.0.0-beta", true},  // "0-beta" is worth 0: read as 1.0.0
      {"0.1.0", "0.1.0.1", true},
      {"0.1.0", "0.1.0.0", false},
      {"0.1.0", "latest", false},  // a word is worth 0
      {"0.1.0", "", false},        // one empty component
      {"0.1.0", "   ", false},     // blanks only
      {"0.1.0", "0.0.9", false},
      {"0.1.0", "0.10", true},  // numbers, not text: 10 > 1
      {"0.1.0", "00.01.00", false},
      // Components: white space, a single "+", overflow, empty ones.
      {"0.1.0", " 0 . 2 ", true},
      {"0.1.0", "0.\t1\n.1", true},
      {"0.1.0",
       "0.\xC2\xA0"
       "2\xE2\x80\x83",
       true},  // NO-BREAK SPACE, EM SPACE
      {"0.1.0",
       "0.\xE3\x80\x80"
       "2",
       true},  // IDEOGRAPHIC SPACE
      {"0.1.0",
       "0.\xE2\x80\x8B"
       "2",
       false},  // ZERO WIDTH SPACE is not white space
      // An overlong form of a blank is not UTF-8, so it is no white space.
      {"0.1.0",
       "0.\xE0\x80\xA0"
       "2",
       false},
      {"0.1.0", "0.+2", true},
      {"0.1.0", "+0.+1.+1", true},
      {"0.1.0", "0.++2", false},
      {"0.1.0", "0.+", false},
      {"0.1.0", "0.-2", false},
      {"0.1.0", "0.2x", false},
      {"0.1.0", "0.x2", false},
      {"0.1.0", "0.18446744073709551615", true},   // the largest value
      {"0.1.0", "0.18446744073709551616", false},  // overflow counts as 0
      {"0.1.0", "0.99999999999999999999999", false},
      {"0.1.0", "0..1", false},  // an empty component is 0: (0, 0, 1)
      {"0.1.0", ".1", false},    // (0, 1)
      {"0.1.0", ".2", true},     // (0, 2)
      {"0.1.0", "0.1.", false},  // (0, 1, 0)
      {"0.1.0", "0.1..1", true},
      {"0.1.0", "..", false},
      // Either side may be the longer one.
      {"1", "1.0.0.0.1", true},
      {"1.0.0.0.1", "1", false},
      {"2", "10", true},
      {"10", "2", false},
      {"", "", false},
      {"", "0.0.1", true},
      {"0.0.1", "", false},
      {"18446744073709551615", "18446744073709551615", false},
      {"18446744073709551614", "18446744073709551615", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("a=\"") + c.a + "\" b=\"" + c.b + "\"");
    EXPECT_EQ(version_is_older(c.a, c.b), c.older);
  }
}

// The publisher writes only versions that the comparison above reads as
// written: no blanks, signs or words, which read as 0, and no component too
// large for 64 bits, which reads as 0 too.
TEST(IsDottedVersionTest, Table) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case cases[] = {
      {"0.1.0", true},
      {"7", true},
      {"00.01", true},
      {"0.18446744073709551615", true},
      {"0.18446744073709551616", false},
      {"", false},
      {"1..2", false},
      {".1", false},
      {"1.", false},
      {"1.x", false},
      {"1.0.0-beta", false},
      {"+1.0", false},
      {" 1.0", false},
      {"1. 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(is_dotted_version(c.text), c.dotted);
  }
}

}  // namespace
}  // namespace norwen
