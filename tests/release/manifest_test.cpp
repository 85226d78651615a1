#include "release/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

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
    ASSERT_TRUE(expect_pass || name.starts_with("fail_"));
    EXPECT_EQ(read_manifest(testing::read_file(entry.path())).has_value(), expect_pass);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

TEST(ReadManifest, FillsEveryMemberAndDefaults) {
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
  original->replace(0, {"changed", 9, std::string(64, 'f')});
  EXPECT_EQ((*original)[0], (ManifestFileView{"changed", 9, std::string(64, 'f')}));
  EXPECT_EQ((*original)[1], files[1]);  // the others stay
  EXPECT_NE(*original, files);
  original.reset();
  EXPECT_EQ(copy, files);
  EXPECT_EQ(copy.to_vector(), files.to_vector());

  const auto found =
      std::find_if(copy.begin(), copy.end(), [](const ManifestFileView f) { return f.size == 3; });
  EXPECT_EQ(found - copy.begin(), 2);
  EXPECT_EQ(ManifestFile(*found), (ManifestFile{"c/d", 3, "cc"}));

  files.clear();
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(files, ManifestFiles{});
}

}  // namespace
}  // namespace norwen
