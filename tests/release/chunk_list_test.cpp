/*
 * Checks how a manifest's chunk lists are read, validated and written back, and how their digests
 * convert to and from hex. The helpers build JSON text from the inside out: digests go into pairs,
 * pairs into a file entry, entries into a document. read_manifest refuses text of the wrong shape,
 * and validate_manifest then judges the values of what was read, so the two tables cover separate
 * stages. The later tests look lists up by the position of their file and compare whole manifests
 * after a copy or a round trip.
 */
#include "release/chunk_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "release/manifest.h"
#include "release/manifest_writer.h"

namespace norwen {
namespace {

// A bare member without enclosing braces, so that it can be appended to a document. The writing
// test searches the output for this exact text, so its spacing and member order must match what
// write_manifest produces.
const std::string kChunker =
    R"("chunker": {"name": "fastcdc-gear-1", "min": 16384, "avg": 65536, "max": 262144})";

// Has the length of a SHA-256 in hex. It is a valid digest only if `c` is a hex digit.
std::string digest(char c) {
  return std::string(64, c);
}

// A [size, "digest"] list: `count` chunks of `size`, then one of `last`.
std::string pairs(int count, std::uint64_t size, std::optional<std::uint64_t> last = {}) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    // The letter cycles through a to f, so the seventh chunk gets 'a' again and every digest stays
    // valid hex.
    out += "[" + std::to_string(size) + ",\"" + digest(static_cast<char>('a' + i % 6)) + "\"]";
  }
  // Tests presence, not value: a `last` of 0 still adds a chunk, which is how the empty-chunk
  // cases are made. With a count of 0 the comma is left out and `last` stands alone.
  if (last)
    out += std::string(count > 0 ? "," : "") + "[" + std::to_string(*last) + ",\"" + digest('f') +
           "\"]";
  return out + "]";
}

// A manifest with `files` (the inside of the array) and `extra` top-level
// members.
std::string document(const std::string& files, const std::string& extra = kChunker) {
  // An empty `extra` drops the comma too, which keeps the JSON well formed when a case wants no
  // chunker.
  return R"({"format": 1, "version": "2", "launch": "bin/game", "files": [)" + files + "]" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// An empty `chunks` leaves the member out altogether, whereas "[]" writes a list with no chunks;
// the rules treat the two differently. The path is inserted unescaped, so it must need no JSON
// escaping.
std::string file(const std::string& path, std::uint64_t size, const std::string& chunks) {
  return R"({"path": ")" + path + R"(", "size": )" + std::to_string(size) + R"(, "sha256": ")" +
         digest('0') + "\"" + (chunks.empty() ? "" : ", \"chunks\": " + chunks) + "}";
}

constexpr std::uint64_t MiB = 1 << 20;

// Every text here must be readable, so that the expected message can only come from
// validate_manifest. Where a case breaks several rules, the message also pins which one is checked
// first.
TEST(ChunkListRules, Table) {
  // Four chunks of 262144 bytes add up to exactly 1048576, the file's size, and each is exactly at
  // the maximum.
  const std::string good = file("big.pak", MiB, pairs(4, 256 << 10));
  // Several numbers are chosen to isolate one rule. 4294983680 is 2^32 + 16384, so cutting it to
  // 32 bits would make it look like the supported minimum. The 67 chunks exceed the 64 that fit at
  // 16384 bytes each, and the count is reported although the last chunk is also over the maximum.
  // In the wrapping case 262144 + 18446744073709289472 is 2^64, which a 64-bit sum would turn into
  // 0; the limit on a single chunk refuses it first. The empty and oversized chunks still leave
  // totals of 1048576.
  const struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {"a chunked file", document(good), ""},
      {"a chunker and no chunk lists", document(file("a", 5, "")), ""},
      {"chunk lists and no chunker", document(good, ""),
       "bad_manifest: chunk lists without chunker parameters"},
      {"an unknown chunker",
       document(good, R"("chunker": {"name": "rabin", "min": 16384, "avg": 65536, "max": 262144})"),
       "bad_manifest: unknown chunker \"rabin\""},
      {"an unknown chunker alone",
       document(file("a", 5, ""), R"("chunker": {"name": "fastcdc-gear-2"})"),
       "bad_manifest: unknown chunker \"fastcdc-gear-2\""},
      {"a chunker parameter this launcher does not know",
       document(good, R"("chunker": {"name": "fastcdc-gear-1", "min": 16384, "avg": 65536,)"
                      R"( "max": 262144, "window": {"bytes": 48}})"),
       "bad_manifest: unknown chunker parameter \"window\""},
      {"an average that is no power of two",
       document(
           good,
           R"("chunker": {"name": "fastcdc-gear-1", "min": 16384, "avg": 60000, "max": 262144})"),
       "bad_manifest: unsupported chunker sizes 16384, 60000, 262144"},
      {"sizes missing", document(good, R"("chunker": {"name": "fastcdc-gear-1"})"),
       "bad_manifest: unsupported chunker sizes 0, 0, 0"},
      {"sizes past 32 bits",
       document(
           good,
           R"("chunker": {"name": "fastcdc-gear-1", "min": 4294983680, "avg": 65536, "max": 262144})"),
       "bad_manifest: unsupported chunker sizes 4294983680, 65536, 262144"},
      {"a list on a file under 1 MiB",
       document(file("small.pak", MiB - 1, pairs(3, 256 << 10, (256 << 10) - 1))),
       "bad_manifest: chunk list on small.pak, a file under 1 MiB"},
      {"more chunks than the size allows", document(file("big.pak", MiB, pairs(66, 1, MiB - 66))),
       "bad_manifest: too many chunks for big.pak"},
      {"a digest of 63 digits",
       document(file(
           "big.pak", MiB,
           R"([[524288, ")" + digest('a') + R"("], [524288, ")" + std::string(63, 'b') + R"("]])")),
       "bad_manifest: invalid chunk sha256 for big.pak"},
      {"a digest that is not hex",
       document(file("big.pak", MiB, R"([[1048576, ")" + std::string(63, 'a') + R"(g"]])")),
       "bad_manifest: invalid chunk sha256 for big.pak"},
      {"an empty chunk", document(file("big.pak", MiB, pairs(4, 256 << 10, 0))),
       "bad_manifest: empty chunk in big.pak"},
      {"a chunk over the maximum", document(file("big.pak", MiB, pairs(2, 256 << 10, 512 << 10))),
       "bad_manifest: chunk over 262144 bytes in big.pak"},
      {"sizes one byte short", document(file("big.pak", MiB, pairs(3, 256 << 10, (256 << 10) - 1))),
       "bad_manifest: chunk sizes of big.pak add up to 1048575 bytes, not 1048576"},
      {"no chunks at all", document(file("big.pak", MiB, "[]")),
       "bad_manifest: chunk sizes of big.pak add up to 0 bytes, not 1048576"},
      {"sizes past the file's", document(file("big.pak", MiB, pairs(4, 256 << 10, 1))),
       "bad_manifest: chunk sizes of big.pak add up to more than 1048576 bytes"},
      {"sizes that would wrap",
       document(file("big.pak", 18446744073709551615u, pairs(1, 262144, 18446744073709289472u))),
       "bad_manifest: chunk over 262144 bytes in big.pak"},
      {"the second file's list is checked after the first's",
       document(good + "," + file("b.pak", MiB, pairs(4, 256 << 10, 0))),
       "bad_manifest: empty chunk in b.pak"},
      {"the older rules come first", document(file("../big.pak", MiB, pairs(4, 256 << 10, 0)), ""),
       "bad_manifest: invalid path \"../big.pak\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = read_manifest(c.text);
    ASSERT_TRUE(m) << c.text;
    const Status valid = validate_manifest(*m);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().text();
    } else {
      // Stops the test here if validation passed, since the next line needs an error to read.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().text(), c.error);
    }
  }
}

// These texts fail before validation, and only the failure is checked, not its wording. Sizes such
// as a single chunk of 1048576 would break a validation rule as well, but reading must already
// refuse the shape. A repeated member is refused even when both copies are identical, and
// 1048576.0 is refused although it equals a whole number.
TEST(ChunkListReading, RefusesWhatIsNotAChunkList) {
  const struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"chunks as an object", document(file("a", MiB, R"({"size": 1})"))},
      {"chunks as null", document(file("a", MiB, "null"))},
      {"a pair of three", document(file("a", MiB, R"([[1048576, ")" + digest('a') + R"(", 1]])"))},
      {"a pair of one", document(file("a", MiB, "[[1048576]]"))},
      {"a pair in the wrong order",
       document(file("a", MiB, R"([[")" + digest('a') + R"(", 1048576]])"))},
      {"a negative size", document(file("a", MiB, R"([[-1, ")" + digest('a') + R"("]])"))},
      {"a size with a fraction",
       document(file("a", MiB, R"([[1048576.0, ")" + digest('a') + R"("]])"))},
      {"a chunk as an object",
       document(file("a", MiB, R"([{"size": 1048576, "sha256": ")" + digest('a') + R"("}])"))},
      {"chunks given twice",
       document(R"({"path": "a", "size": 1048576, "sha256": ")" + digest('0') + R"(", "chunks": )" +
                pairs(4, 256 << 10) + R"(, "chunks": )" + pairs(4, 256 << 10) + "}")},
      {"the chunker as a string", document(file("a", 5, ""), R"("chunker": "fastcdc-gear-1")")},
      {"a chunker size as a string",
       document(file("a", 5, ""), R"("chunker": {"name": "fastcdc-gear-1", "min": "16384"})")},
      {"a chunker name given twice",
       document(file("a", 5, ""), R"("chunker": {"name": "fastcdc-gear-1", "name": "x"})")},
      {"the chunker given twice", document(file("a", 5, ""), kChunker + ", " + kChunker)},
      {"a chunker parameter that is not JSON",
       document(file("a", 5, ""), R"("chunker": {"name": "fastcdc-gear-1", "x": [1,]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_manifest(c.text).has_value()) << c.text;
  }
}

TEST(ChunkListReading, ReadsTheListsOfTheirOwnEntries) {
  // The second entry puts its chunks before its path and size, so the reader must not depend on
  // member order. Its chunks add up as 1048575 + 1 = 1048576, and the third file's as 4 * 262144 +
  // 1.
  const auto m = read_manifest(
      document(file("a", 5, "") + "," + R"({"chunks": [[1048575, ")" + digest('A') +
               R"("], [1, ")" + digest('b') + R"("]], "path": "b", "sha256": ")" + digest('0') +
               R"(", "size": 1048576},)" + file("c", MiB + 1, pairs(4, 256 << 10, 1))));
  ASSERT_TRUE(m);
  // Counts lists, not files: three files, but the first has no list. find() still takes the file's
  // position, so the lists are found at 1 and 2 rather than 0 and 1.
  ASSERT_EQ(m->chunks.size(), 2u);
  EXPECT_FALSE(m->chunks.find(0));
  const auto b = m->chunks.find(1);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->chunks.size(), 2u);
  EXPECT_EQ(b->chunks[0].size, MiB - 1);
  // The input digest was written with capital A's and comes back in lower case.
  EXPECT_EQ(digest_hex(b->chunks[0].sha256), digest('a'));  // either case reads
  const auto c = m->chunks.find(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->chunks.size(), 5u);
  EXPECT_EQ(c->chunks.back().size, 1u);
  ASSERT_TRUE(m->chunker);
  EXPECT_EQ(supported_chunker(*m->chunker), (ChunkerParams{16384, 65536, 262144}));

  // Copies share the lists rather than holding them again.
  const Manifest copy = *m;
  // Equal contents would also hold for a deep copy; only the same address shows that the storage
  // is shared.
  EXPECT_EQ(copy.chunks.find(2)->chunks.data(), c->chunks.data());
  EXPECT_EQ(copy, *m);
}

TEST(ChunkListWriting, WhatIsWrittenReadsBackEqual) {
  auto m = read_manifest(document(file("a", 5, "") + "," + file("big", MiB, pairs(4, 256 << 10))));
  ASSERT_TRUE(m);
  const auto text = write_manifest(*m);
  ASSERT_TRUE(text);
  // The searched text runs from the key to the opening quote of the second digest, which pins the
  // pair order and the spacing.
  EXPECT_NE(text->find(R"("chunks": [[262144, ")" + digest('a') + R"("], [262144, ")"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(kChunker), std::string::npos) << *text;
  const auto again = read_manifest(*text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);

  // Without chunks the document is what it always was.
  m->chunks = ChunkLists{};
  // Both parts have to go: a chunker left behind would still be written, and lists left without
  // one would make an invalid manifest.
  m->chunker.reset();
  const auto plain = write_manifest(*m);
  ASSERT_TRUE(plain);
  // The substring matches both "chunks" and "chunker", and neither file's path contains it.
  EXPECT_EQ(plain->find("chunk"), std::string::npos) << *plain;
}

TEST(ChunkListDigests, HexRoundTrip) {
  // Eight digits and 56 more make the required 64. The second byte, 0xff, has its high bit set,
  // and the first shows that leading zeros survive.
  const std::string text = "00ff10a9" + std::string(56, 'e');
  const auto parsed = parse_digest_hex(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[1], 0xff);
  EXPECT_EQ(digest_hex(*parsed), text);
  EXPECT_EQ(parse_digest_hex("00FF10A9" + std::string(56, 'E')), parsed);
  // An even length that gives whole bytes, but 31 of them instead of 32.
  EXPECT_FALSE(parse_digest_hex(std::string(62, 'a')));
  // The length is right and only the final character is bad, so the check has to reach the last
  // digit.
  EXPECT_FALSE(parse_digest_hex(std::string(63, 'a') + "-"));
}

}  // namespace
}  // namespace norwen
