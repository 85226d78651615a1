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

// Cases whose expectation the Standard has changed since the tables were
// taken. The fields given here replace the table's, and the case is checked
// in full against them; each correction must meet its case exactly once.
struct Correction {
  std::string_view input;
  std::string_view fields;  // a JSON object
  std::string_view reason;
};
const std::vector<Correction> kUrlTestCorrections = {
    {R"(foo://host/ !"$%&'()*+,-./:;<=>@[\]^_`{|}~)",
     R"({"href": "foo://host/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~",
         "pathname": "/%20!%22$%&'()*+,-./:;%3C=%3E@[\\]%5E_%60%7B|%7D~"})",
     "U+005E (^) is in the path percent-encode set"},
    {R"(wss://host/ !"$%&'()*+,-./:;<=>@[\]^_`{|}~)",
     R"({"href": "wss://host/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~",
         "pathname": "/%20!%22$%&'()*+,-./:;%3C=%3E@[/]%5E_%60%7B|%7D~"})",
     "U+005E (^) is in the path percent-encode set"},
};
const std::vector<Correction> kToAsciiCorrections = {
    {"1.\u064A", R"({"output": null})",
     "CheckBidi: \u064A makes this a Bidi domain name, in which every label must "
     "start with a character of Bidi class L, R or AL (RFC 5893 rule 1); \"1\" "
     "starts with EN"},
};

// Applies the correction for `input`, if any, to `c` and counts it in
// `used`. Returns a note for the test's trace.
std::string apply_correction(json& c, const std::string& input, const std::vector<Correction>& list,
                             int& used) {
  for (const Correction& correction : list) {
    if (correction.input != input) continue;
    c.update(json::parse(correction.fields));
    ++used;
    return " (expectation corrected: " + std::string(correction.reason) + ")";
  }
  return {};
}

TEST(WptUrl, UrlTestData) {
  json data = load_wpt_table("urltestdata.json");
  ASSERT_TRUE(data.is_array()) << "urltestdata.json missing or unreadable";
  int cases = 0;
  int corrected = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;  // comment lines
    ++cases;
    const std::string input = c.at("input").get<std::string>();
    std::optional<std::string> base;
    if (c.contains("base") && !c.at("base").is_null()) base = c.at("base").get<std::string>();
    json expected = c;
    const std::string note = apply_correction(expected, input, kUrlTestCorrections, corrected);
    SCOPED_TRACE("input: " + json(input).dump() + " base: " + json(base ? *base : "null").dump() +
                 note);
    auto url = parse_exact(input, base);
    if (expected.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "failed with " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), expected.at("href").get<std::string>());
    EXPECT_EQ(url->protocol(), expected.at("protocol").get<std::string>());
    EXPECT_EQ(url->username(), expected.at("username").get<std::string>());
    EXPECT_EQ(url->password(), expected.at("password").get<std::string>());
    EXPECT_EQ(url->host(), expected.at("host").get<std::string>());
    EXPECT_EQ(url->hostname(), expected.at("hostname").get<std::string>());
    EXPECT_EQ(url->port(), expected.at("port").get<std::string>());
    EXPECT_EQ(url->pathname(), expected.at("pathname").get<std::string>());
    EXPECT_EQ(url->search(), expected.at("search").get<std::string>());
    EXPECT_EQ(url->hash(), expected.at("hash").get<std::string>());
    if (expected.contains("origin")) {
      EXPECT_EQ(url->origin(), expected.at("origin").get<std::string>());
    }
  }
  EXPECT_EQ(cases, 601);
  EXPECT_EQ(corrected, static_cast<int>(kUrlTestCorrections.size()));
}

// As the suite's toascii.window.js does with the URL constructor: the input
// as the host of "https://…/x".
TEST(WptUrl, ToAscii) {
  json data = load_wpt_table("toascii.json");
  ASSERT_TRUE(data.is_array()) << "toascii.json missing or unreadable";
  int corrected = 0;
  for (const json& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    json expected = c;
    const std::string note = apply_correction(expected, input, kToAsciiCorrections, corrected);
    SCOPED_TRACE("input: " + json(input).dump() + note);
    auto url = parse_exact("https://" + input + "/x", std::nullopt);
    if (expected.at("output").is_null()) {
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url.has_value()) {
      ADD_FAILURE() << "failed with " << describe(url.error());
      continue;
    }
    EXPECT_EQ(url->host(), expected.at("output").get<std::string>());
    EXPECT_EQ(url->hostname(), expected.at("output").get<std::string>());
    EXPECT_EQ(url->pathname(), "/x");
  }
  EXPECT_EQ(corrected, static_cast<int>(kToAsciiCorrections.size()));
}

}  // namespace
}  // namespace norwen::url
