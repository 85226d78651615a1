/*
 * Checks the compressed sizes a manifest may give, in zstd for a whole file and in chunks_zstd for
 * its chunks. The tables run each text through two stages: read_manifest turns away wrong types
 * and repeated members, and validate_manifest then judges the numbers and names the file in its
 * error. document and chunked_document build most of the texts around one file entry, with the
 * members under test put in at its end. The writer is checked by reading its text back and
 * comparing the manifests.
 */
#include "release/compressed_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/manifest.h"
#include "release/manifest_writer.h"
#include "release/release_layout.h"

namespace norwen {
namespace {

const std::string kDigest(64, 'A');

// A manifest whose one file entry has `members` after its path, size and
// digest.
std::string document(std::uint64_t size, const std::string& members) {
  // The caller's text lands right after the digest's closing quote, so it must bring its own
  // leading comma. The launch program bin/game is not in the file list, and validation accepts
  // that.
  return R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)"
         R"({"path": "data/world.pak", "size": )" +
         std::to_string(size) + R"(, "sha256": ")" + kDigest + "\"" + members + "}]}";
}

TEST(CompressedForm, ReadingAndRules) {
  const struct Case {
    const char* name;
    std::string text;
    bool reads;
    // Absent and 0 are told apart: nullopt is valid, while 0 reads and is then refused by
    // validate_manifest.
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
  // The search starts at the entry of b, behind the one form that a has, so it shows that neither
  // b nor c was given the member.
  EXPECT_EQ(text->find(R"("zstd")", text->find(R"("path": "b")")), std::string::npos);
  const std::optional<Manifest> back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(validate_manifest(*back));
  // The list keeps the form through a copy out and a replacement.
  EXPECT_EQ(back->files.to_vector()[0].zstd, 1200u);
  // The replacement happens in a copy of the list. Entry 1 gains a form, and entry 2 must still
  // have none.
  ManifestFiles files = back->files;
  files.replace(1, ManifestFile{"b", 10, kDigest, 3});
  EXPECT_EQ(files[1].zstd, 3u);
  EXPECT_EQ(ManifestFile(files[2]).zstd, std::nullopt);
}

// A chunked file of 1 MiB in two chunks, with `members` after its list.
std::string chunked_document(const std::string& members) {
  // The chunk sizes add up to the file: 1048000 + 576 = 1048576. The first stays within max, and
  // the second may lie under the min of 4096 as the last chunk.
  return R"({"format": 1, "version": "2", "launch": "bin/game", )"
         R"("chunker": {"name": "fastcdc-gear-1", "min": 4096, "avg": 65536, "max": 1048576}, )"
         R"("files": [{"path": "data/world.pak", "size": 1048576, "sha256": ")" +
         kDigest + R"(", "chunks": [[1048000, ")" + kDigest + R"("], [576, ")" + kDigest +
         R"("]])" + members + "}]}";
}

TEST(CompressedForm, ChunkFormsReadingAndRules) {
  const struct Case {
    const char* name;
    std::string text;
    bool reads;
    // One number per chunk, in the order of the list. Here 0 means that the chunk has no form,
    // unlike zstd of a whole file, where 0 is an error. Any other number must be smaller than its
    // chunk: 575 passes for the chunk of 576 bytes, 576 does not.
    std::vector<std::uint64_t> forms;
    std::string error;  // of validate_manifest; empty: valid
  } cases[] = {
      {"none", chunked_document(""), true, {}, ""},
      {"one per chunk, 0 for none",
       chunked_document(R"(, "chunks_zstd": [5000, 0])"),
       true,
       {5000, 0},
       ""},
      {"before the list",
       R"({"format": 1, "version": "2", "launch": "bin/game", )"
       R"("chunker": {"name": "fastcdc-gear-1", "min": 4096, "avg": 65536, "max": 1048576}, )"
       R"("files": [{"chunks_zstd": [1, 575], "path": "data/world.pak", "size": 1048576, )"
       R"("sha256": ")" +
           kDigest + R"(", "chunks": [[1048000, ")" + kDigest + R"("], [576, ")" + kDigest +
           R"("]]}]})",
       true,
       {1, 575},
       ""},
      {"too few",
       chunked_document(R"(, "chunks_zstd": [5000])"),
       true,
       {5000},
       "bad_manifest: chunks_zstd of data/world.pak has 1 sizes for 2 chunks"},
      {"too many",
       chunked_document(R"(, "chunks_zstd": [1, 2, 3])"),
       true,
       {1, 2, 3},
       "bad_manifest: chunks_zstd of data/world.pak has 3 sizes for 2 chunks"},
      {"as large as its chunk",
       chunked_document(R"(, "chunks_zstd": [0, 576])"),
       true,
       {0, 576},
       "bad_manifest: zstd size 576 of chunk 1 of data/world.pak is not below its size 576"},
      {"on a file without chunks",
       document(100, R"(, "chunks_zstd": [1])"),
       true,
       {},
       "bad_manifest: chunks_zstd on data/world.pak, a file without chunks"},
      {"a string", chunked_document(R"(, "chunks_zstd": ["1", 0])"), false, {}, ""},
      {"null", chunked_document(R"(, "chunks_zstd": [null, 0])"), false, {}, ""},
      {"a fraction", chunked_document(R"(, "chunks_zstd": [1.5, 0])"), false, {}, ""},
      {"negative", chunked_document(R"(, "chunks_zstd": [-1, 0])"), false, {}, ""},
      {"not an array", chunked_document(R"(, "chunks_zstd": 1)"), false, {}, ""},
      {"given twice",
       chunked_document(R"(, "chunks_zstd": [1, 0], "chunks_zstd": [1, 0])"),
       false,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Manifest> m = read_manifest(c.text);
    ASSERT_EQ(m.has_value(), c.reads);
    if (!m) continue;
    const std::optional<FileChunks> list = m->chunks.find(0);
    // A file without chunks has no list here, though its entry gave chunks_zstd; for that case the
    // error from validation is the whole check.
    if (list) {
      EXPECT_EQ(std::vector<std::uint64_t>(list->forms.begin(), list->forms.end()), c.forms);
    }
    const Status valid = validate_manifest(*m);
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
    // Only manifests that pass validation go on to the writer.
    if (!valid) continue;
    // What the writer makes of it reads back the same.
    const auto text = write_manifest(*m);
    ASSERT_TRUE(text);
    const std::optional<Manifest> back = read_manifest(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *m);
  }
}

// The digest is 64 capital letters, yet both the folder and the file name are expected in small
// ones, so the path does not depend on how the digest was written. The name keeps the full digest,
// and the compressed form differs from the raw object only by its ending.
TEST(CompressedForm, ObjectLiesBesideTheRawOne) {
  EXPECT_EQ(zstd_object_path(kDigest), object_path(kDigest) + ".zst");
  EXPECT_EQ(zstd_object_path(kDigest), std::string("aa/") + std::string(64, 'a') + ".zst");
}

}  // namespace
}  // namespace norwen
