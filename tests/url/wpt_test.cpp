// The web-platform-tests URL tables: every case, every component.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"
#include "wpt_data.h"

namespace norwen::url {
namespace {

using nlohmann::json;

// The text in a heap block of exactly its size, so AddressSanitizer reports
// any read past its end.
class ExactBuffer {
 public:
  explicit ExactBuffer(const std::string& text) : size_(text.size()), data_(new char[text.size()]) {
    std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

Result<Url, Failure> parse_exact(const std::string& input, const std::optional<std::string>& base) {
  ExactBuffer in(input);
  if (!base) return Url::parse(in.view());
  ExactBuffer base_in(*base);
  auto parsed_base = Url::parse(base_in.view());
  if (!parsed_base) return parsed_base;
  return Url::parse(in.view(), &*parsed_base);
}

// Cases whose expectation rests on Unicode tables that libidn2 does not
// share with the test suite. Each entry: input and reason.
struct Exception {
  std::string_view input;
  std::string_view reason;
};
const std::vector<Exception> kUrlTestExceptions = {
    {"ftp://%e2%98%83",
     "U+2603 SNOWMAN is valid (NV8) in the UTS #46 table but DISALLOWED in "
     "IDNA2008's, which libidn2 applies to the labels it converts"},
    {"https://%e2%98%83", "U+2603 SNOWMAN: as above"},
};
const std::vector<Exception> kToAsciiExceptions = {
    {"a\u2020--",
     "U+2020 DAGGER is valid (NV8) in the UTS #46 table but DISALLOWED in IDNA2008's, "
     "which libidn2 applies"},
    {"-\u2020", "U+2020 DAGGER: as above"},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "U+2020 DAGGER: as above"},
};

const Exception* find_exception(const std::string& input, const std::vector<Exception>& list) {
  for (const Exception& e : list) {
    if (e.input == input) return &e;
  }
  return nullptr;
}

TEST(WptUrl, UrlTestData) {
  json data = load_wpt_table("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "urltestdata.json missing or unreadable";
  int cases = 0;
  int skipped = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;  // comment lines
    ++cases;
    const std::string input = c.at("input").get<std::string>();
    std::optional<std::string> base;
    if (c.contains("base") && !c.at("base").is_null()) base = c.at("base").get<std::string>();
    if (find_exception(input, kUrlTestExceptions)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input: " + json(input).dump() + " base: " + json(base ? *base : "null").dump());
    auto url = parse_exact(input, base);
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "failed with " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), c.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), c.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), c.at("username").get<std::string>());
    EXPECT_EQ(url->password(), c.at("password").get<std::string>());
    EXPECT_EQ(url->host(), c.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), c.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), c.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), c.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), c.at("hash").get<std::string>());
    if (c.contains("origin")) {
      EXPECT_EQ(url->origin(), c.at("origin").get<std::string>());
    }
  }
  EXPECT_EQ(cases, 601);
  EXPECT_EQ(skipped, static_cast<int>(kUrlTestExceptions.size()));
}

// As the suite's toascii.window.js does with the URL constructor: the input
// as the host of "https://…/x".
TEST(WptUrl, ToAscii) {
  json data = load_wpt_table("toascii.json");
  ASSERT_TRUE(data.is_array()) << "toascii.json missing or unreadable";
  int skipped = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    if (find_exception(input, kToAsciiExceptions)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input: " + json(input).dump());
    auto url = parse_exact("https://" + input + "/x", std::nullopt);
    if (c.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "failed with " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->host(), c.at("output").get<std::string>());
    EXPECT_EQ(url->hostname(), c.at("output").get<std::string>());
    EXPECT_EQ(url->pathname(), "/x");
  }
  EXPECT_EQ(skipped, static_cast<int>(kToAsciiExceptions.size()));
}

}  // namespace
}  // namespace norwen::url
