#include "release/compressed_form.h"

#include <gtest/gtest.h>

#include <string>

#include "release/manifest.h"
#include "release/manifest_writer.h"
#include "release/release_layout.h"

namespace norwen {
namespace {

const std::string kDigest(64, 'A');

// A manifest whose one file entry has `members` after its path, size and
// digest.
std::string document(std::uint64_t size, const std::string& members) {
  return R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)"
         R"({"path": "data/world.pak", "size": )" +
         std::to_string(size) + R"(, "sha256": ")" + kDigest + "\"" + members + "}]}";
}

TEST(CompressedForm, ReadingAndRules) {
  const struct Case {
    const char* name;
    std::string text;
    bool reads;
    std::optional<std::uint64_t> zstd;
    std::string error;  // of validate_manifest; empty: valid
  } cases[] = {
      {"no compressed form", document(100, ""), true, std::nullopt, ""},
      {"a compressed form", document(100, R"(, "zstd": 40)"), true, 40, ""},
      {"one byte below the size", document(100, R"(, "zstd": 99)"), true, 99, ""},
      {"before the other members",
       R"({"format": 1, "version": "2", "launch": "bin/game", "files": [{"zstd": 7, )"
       R"("path": "data/world.pak", "size": 100, "sha256": ")" +
           kDigest + R"("}]})",
       true, 7, ""},
      {"a later member this launcher does not know", document(100, R"(, "zstd_frames": [[1, 2]])"),
       true, std::nullopt, ""},
      {"empty", document(100, R"(, "zstd": 0)"), true, 0,
       "bad_manifest: zstd size of data/world.pak is 0"},
      {"as large as the file", document(100, R"(, "zstd": 100)"), true, 100,
       "bad_manifest: zstd size 100 of data/world.pak is not below its size 100"},
      {"on an empty file", document(0, R"(, "zstd": 9)"), true, 9,
       "bad_manifest: zstd size 9 of data/world.pak is not below its size 0"},
      {"the largest number", document(100, R"(, "zstd": 18446744073709551615)"), true,
       18446744073709551615u,
       "bad_manifest: zstd size 18446744073709551615 of data/world.pak is not below its size 100"},
      {"a string", document(100, R"(, "zstd": "40")"), false, {}, ""},
      {"null", document(100, R"(, "zstd": null)"), false, {}, ""},
      {"a fraction", document(100, R"(, "zstd": 40.0)"), false, {}, ""},
      {"negative", document(100, R"(, "zstd": -1)"), false, {}, ""},
      {"an object", document(100, R"(, "zstd": {"size": 40})"), false, {}, ""},
      {"given twice", document(100, R"(, "zstd": 40, "zstd": 40)"), false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> m = read_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.reads);
    if (!m) continue;
    EXPECT_EQ(m->files[0].zstd, c.zstd);
    const Status valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
  }
}

TEST(CompressedForm, WrittenAndReadBackPerFile) {
  Manifest m;
  m.format = 1;
  m.version = "2";
  m.launch = "a";
  m.files = {{"a", 5000, kDigest, 1200}, {"b", 10, kDigest}, {"c", 1, kDigest, std::nullopt}};
  const auto text = write_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_NE(
      text->find(R"({"path": "a", "size": 5000, "sha256": ")" + kDigest + R"(", "zstd": 1200})"),
      std::string::npos);
  EXPECT_EQ(text->find(R"("zstd")", text->find(R"("path": "b")")), std::string::npos);
  const std::optional<Manifest> back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(validate_manifest(*back));
  // The list keeps the form through a copy out and a replacement.
  EXPECT_EQ(back->files.to_vector()[0].zstd, 1200u);
  ManifestFiles files = back->files;
  files.replace(1, ManifestFile{"b", 10, kDigest, 3});
  EXPECT_EQ(files[1].zstd, 3u);
  EXPECT_EQ(ManifestFile(files[2]).zstd, std::nullopt);
}

TEST(CompressedForm, ObjectLiesBesideTheRawOne) {
  EXPECT_EQ(zstd_object_path(kDigest), object_path(kDigest) + ".zst");
  EXPECT_EQ(zstd_object_path(kDigest), std::string("aa/") + std::string(64, 'a') + ".zst");
}

}  // namespace
}  // namespace norwen
