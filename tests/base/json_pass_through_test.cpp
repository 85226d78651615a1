// The server status document handed on: checked strictly, written compactly,
// and otherwise unchanged: member order, repeated names and number texts
// as the server wrote them.
#include "base/json_pass_through.h"

#include <gtest/gtest.h>

namespace norwen {
namespace {

TEST(CompactJson, KeepsContentDropsWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" { \"online\" : false ,\n\t\"players\" : 0 }\r\n", R"({"online":false,"players":0})"},
      // Numbers keep their text: no conversion to double and back.
      {"[1e2, 1E+2, 1.50, -0, -0.0, 0.1e-5]", "[1e2,1E+2,1.50,-0,-0.0,0.1e-5]"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"[18446744073709551616, -9223372036854775809]",
       "[18446744073709551616,-9223372036854775809]"},
      {"[1e-400, 1.7976931348623157e308]", "[1e-400,1.7976931348623157e308]"},
      // Members keep their order, repeated names included.
      {R"({"z":1,"a":2,"m":{"y":[],"b":{}},"a":3})", R"({"z":1,"a":2,"m":{"y":[],"b":{}},"a":3})"},
      // Strings are written again from their decoded form.
      {R"(["\u00e9", "a\/b", "tab\there", "q\"uote", "back\\slash", "\ud83c\udfae"])",
       "[\"\xC3\xA9\",\"a/"
       "b\",\"tab\\there\",\"q\\\"uote\",\"back\\\\slash\",\"\xF0\x9F\x8E\xAE\"]"},
      {R"({"with space":"a , b : [ c ] { d }"})", R"({"with space":"a , b : [ c ] { d }"})"},
      {"\"\\u0000\\u001f\"", "\"\\u0000\\u001f\""},
      {"\"\xEF\xBB\xBF inside a string\"", "\"\xEF\xBB\xBF inside a string\""},
      {"null", "null"},
      {" true ", "true"},
      {"[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto out = compact_json(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
  }
}

TEST(CompactJson, RefusesWhatTheOtherReadersRefuse) {
  const std::string_view cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF\"text\"",
      "{} {}",
      "{},",
      "[1,]",
      "{\"a\":1",
      "\"\xFF\"",
      "\"\xC3\"",
      "'single'",
      "NaN",
      "01",
      "1.",
      "+1",
      "[1 2]",
      "{\"a\" 1}",
      "\"control \x01 character\"",
      std::string_view("\"nul \0 inside\"", 14),
      // Beyond the largest double: refused like the manifest and index readers do.
      "1e400",
      "[-1e400]",
      // The JSON library reads a NUL as the end of its input; here it is
      // trailing content like any other.
      std::string_view("{}\0", 3),
      std::string_view("{}\0garbage", 10),
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(compact_json(text).has_value());
  }
}

}  // namespace
}  // namespace norwen
