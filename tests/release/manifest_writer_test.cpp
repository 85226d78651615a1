// The manifest writer: what it writes reads back as the same record.
#include "release/manifest_writer.h"

#include <gtest/gtest.h>

namespace norwen {
namespace {

// Holds text the writer has to escape or carry through unchanged: quotes, a backslash, a tab, a
// line feed, an empty argument and multi-byte UTF-8. A member added to Manifest needs a value here
// too, or the round trip compares only its default.
Manifest sample() {
  Manifest m;
  m.format = 1;
  m.version = "2.0 \"beta\" \xc3\xa9\xe2\x82\xac";
  m.files_base = "https://cdn.example/norwen/";
  m.launch = "bin/game.exe";
  m.args = {"--world", "two words", "back\\slash", "tab\tnew\nline", ""};
  // The largest 64-bit value, 2^64 - 1, has no exact double, so a size that passed through
  // floating point would come back different. The upper-case digest must keep its case.
  m.files = {{"bin/game.exe", 18446744073709551615ull, std::string(64, 'a')},
             {"data/caf\xc3\xa9.pak", 0, std::string(64, 'F')}};
  m.obsolete = {"old/one", "x"};
  m.news = {{"Ol\xc3\xa1", "14 dez", "https://www.norwen.example/n/1", "Resumo"},
            {"Only a title", "", "", ""}};
  m.status_url = "http://127.0.0.1:1/status";
  m.min_launcher = "0.1.0";
  return m;
}

TEST(ManifestWriter, WhatItWritesReadsBackEqual) {
  Manifest empty;
  empty.format = 1;
  empty.version = "";
  empty.launch = "a";
  for (const Manifest& m : {sample(), empty}) {
    const Result<std::string> text = write_manifest(m);
    ASSERT_TRUE(text) << text.error().text();
    const std::optional<Manifest> back = read_manifest(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, m);
    EXPECT_TRUE(text->ends_with("}\n"));
    // Same record, same bytes.
    EXPECT_EQ(*write_manifest(m), *text);
  }
}

TEST(ManifestWriter, OneFileEntryPerLine) {
  const std::string text = *write_manifest(sample());
  // The line feed in front and the comma and line feed behind pin the entry to a line of its own;
  // the comma is there because a second file follows.
  EXPECT_NE(text.find("\n    {\"path\": \"bin/game.exe\", \"size\": 18446744073709551615, "
                      "\"sha256\": \"" +
                      std::string(64, 'a') + "\"},\n"),
            std::string::npos)
      << text;
}

TEST(ManifestWriter, RefusesTextThatIsNotUtf8) {
  struct Case {
    const char* what;
    void (*spoil)(Manifest&);
    const char* error;
  };
  // 0xff occurs in no UTF-8 sequence, 0xc3 opens a two-byte sequence that is not continued, ed a0
  // 80 would encode the surrogate U+D800, and 0x80 continues nothing. Each row spoils one field of
  // a fresh sample, so the error has to name that field.
  const Case cases[] = {
      {"version", [](Manifest& m) { m.version = "\xff"; },
       "bad_manifest: version is not UTF-8 text"},
      {"arg", [](Manifest& m) { m.args.push_back("\xc3"); },
       "bad_manifest: args is not UTF-8 text"},
      {"path",
       [](Manifest& m) {
         m.files.replace(0, {"a\xed\xa0\x80", 1, std::string(64, 'a')});
       },
       "bad_manifest: files path is not UTF-8 text"},
      {"news", [](Manifest& m) { m.news[1].summary = "\x80"; },
       "bad_manifest: news summary is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = sample();
    c.spoil(m);
    const Result<std::string> text = write_manifest(m);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.error);
  }
}

}  // namespace
}  // namespace norwen
