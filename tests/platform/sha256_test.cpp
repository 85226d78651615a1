/*
 * Checks the incremental hasher and the whole-file hasher against fixed SHA-256 digests and
 * against each other. In-memory input goes through update() in slices and ends with finish(),
 * while the file tests write content into a temporary folder and hash it by path. The long-file
 * test then uses the in-memory path as its reference.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace norwen::platform {
namespace {

using norwen::testing::TempDir;
using norwen::testing::write_file;

// `piece` must not be zero, or the loop would never advance. Empty data makes no update() call, so
// finish() then runs on an untouched hasher.
std::string digest_in_pieces(const std::string& data, std::size_t piece) {
  Sha256 sha;
  for (std::size_t i = 0; i < data.size(); i += piece) {
    sha.update(data.data() + i, std::min(piece, data.size() - i));
  }
  return sha.finish();
}

TEST(Sha256Test, KnownVectorsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    // The added one keeps the step above zero for the empty input and still passes every input in
    // a single update().
    EXPECT_EQ(digest_in_pieces(c.input, c.input.size() + 1), c.digest);
    // Seven does not divide SHA-256's 64-byte block: nine pieces fill 63 bytes, so the tenth puts
    // one byte in the first block and six in the next.
    EXPECT_EQ(digest_in_pieces(c.input, 7), c.digest);
  }
}

TEST(Sha256FileTest, HashesWholeFile) {
  TempDir dir;
  write_file(dir.path() / "million", std::string(1'000'000, 'a'));
  write_file(dir.path() / "empty", "");
  auto million = sha256_file(dir.path() / "million");
  ASSERT_TRUE(million) << million.error().text();
  EXPECT_EQ(*million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  auto empty = sha256_file(dir.path() / "empty");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256FileTest, FileLongerThanTheBufferIsHashedWhole) {
  // Two full buffers and a tail, with content that differs in every buffer.
  std::string data(2 * kHashBufferSize + 5, '\0');
  // The value steps up about every eight bytes: index 7 gives 917 >> 10 = 0, index 8 gives 1048 >>
  // 10 = 1. The cast keeps the low eight bits.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 10);
  TempDir dir;
  write_file(dir.path() / "big", data);
  auto digest = sha256_file(dir.path() / "big");
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, digest_in_pieces(data, 4093));
  // Rules out a hash that stopped after the first buffer.
  EXPECT_NE(*digest, digest_in_pieces(data.substr(0, kHashBufferSize), kHashBufferSize));
}

TEST(Sha256FileTest, FailuresCarryTheSystemDescription) {
  TempDir dir;
  struct Case {
    std::filesystem::path path;
    const char* error;
  };
  const Case cases[] = {
      {dir.path() / "missing", "No such file or directory"},  // open fails
      {dir.path(), "Is a directory"},                         // first read fails
      // Reading a process's memory at address 0 fails after a successful open.
      {"/proc/self/mem", "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto digest = sha256_file(c.path);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().text(), c.error);
  }
}

}  // namespace
}  // namespace norwen::platform
