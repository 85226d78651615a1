// norwen-publish's compressed forms: made where they pay, declared with
// their exact length, beside raw objects that stay; kept when intact,
// replaced when not.
#include "publish_compressed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "publish_cli.h"
#include "release/manifest.h"
#include "release/release_layout.h"
#include "support/cli_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;

std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "a line of a game's text data, " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The content a zstd stream decodes to, or nothing when it is not exactly
// `size` bytes of frames.
std::optional<std::string> decode(const std::string& stream, std::uint64_t size) {
  platform::ZstdDecoder decoder(size);
  std::string out;
  const bool ok = decoder.decode(stream, [&](std::string_view piece) {
    out.append(piece);
    return true;
  }) && decoder.finish();
  if (!ok) return std::nullopt;
  return out;
}

class PublishCompressedTest : public ::testing::Test {
 protected:
  fs::path build() const { return tmp_.path() / "build"; }
  fs::path out() const { return tmp_.path() / "out"; }
  fs::path object(const std::string& content, bool zstd = false) const {
    const std::string sha = sha256_hex(content);
    return out() / "windows/files" / (zstd ? zstd_object_path(sha) : object_path(sha));
  }

  testing::CliRun publish(const std::string& version, std::vector<std::string> extra = {}) {
    // These count one object per content; packs have tests of their own
    // (packs_e2e_test.cpp).
    std::vector<std::string> args = {build().string(), out().string(), "--version", version,
                                     "--launch",       "bin/client",   "--no-packs"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_publish(args);
  }

  Manifest manifest() const {
    auto m = read_manifest(read_file(out() / "windows/manifest.json"));
    EXPECT_TRUE(m);
    return m ? *m : Manifest{};
  }

  std::optional<std::uint64_t> declared(const std::string& path) const {
    for (const ManifestFileView file : manifest().files) {
      if (file.path == path) return file.zstd;
    }
    ADD_FAILURE() << path << " is not in the manifest";
    return std::nullopt;
  }

  testing::TempDir tmp_;
};

TEST_F(PublishCompressedTest, FormsWherePayingBesideTheRawObjects) {
  const std::string text = text_of(400'000), random = noise(200'000), tiny = "tiny";
  write_file(build() / "bin/client", tiny);
  write_file(build() / "data/text.dat", text);
  write_file(build() / "data/copy.dat", text);
  write_file(build() / "data/noise.bin", random);
  const testing::CliRun r = publish("1.0");
  ASSERT_EQ(r.status, 0) << r.err;

  // Every raw object is there, as a launcher without forms needs.
  for (const std::string* content : {&text, &random, &tiny}) {
    EXPECT_EQ(read_file(object(*content)), *content);
  }
  // The text's form decodes to it and is declared at its exact length, on
  // both files that hold it; noise and a tiny file get none.
  const std::string form = read_file(object(text, true));
  EXPECT_EQ(decode(form, text.size()), text);
  EXPECT_LT(form.size(), text.size() / 5);
  EXPECT_EQ(declared("data/text.dat"), form.size());
  EXPECT_EQ(declared("data/copy.dat"), form.size());
  EXPECT_EQ(declared("data/noise.bin"), std::nullopt);
  EXPECT_EQ(declared("bin/client"), std::nullopt);
  EXPECT_FALSE(fs::exists(object(random, true)));
  EXPECT_FALSE(fs::exists(object(tiny, true)));
  EXPECT_TRUE(validate_manifest(manifest()));
  EXPECT_NE(r.out.find("compressed:     1 objects, " + std::to_string(form.size()) + " bytes"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("new objects:    4, " +
                       std::to_string(text.size() + random.size() + tiny.size() + form.size()) +
                       " bytes to upload"),
            std::string::npos)
      << r.out;
  // The scratch folder is gone with the run.
  EXPECT_FALSE(fs::exists(out() / ".norwen-publish-zstd"));

  // Kept as it is when publishing again.
  struct stat before {};
  ASSERT_EQ(::stat(object(text, true).c_str(), &before), 0);
  const testing::CliRun again = publish("1.1");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("new objects:    0, 0 bytes"), std::string::npos) << again.out;
  struct stat after {};
  ASSERT_EQ(::stat(object(text, true).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(declared("data/text.dat"), form.size());
}

TEST_F(PublishCompressedTest, AFormThatDoesNotDecodeToItsObjectIsReplaced) {
  write_file(build() / "bin/client", "client");
  const std::string text = text_of(100'000);
  write_file(build() / "data/text.dat", text);
  ASSERT_EQ(publish("1.0").status, 0);
  const std::string good = read_file(object(text, true));
  const std::string other = text_of(100'001).substr(1);
  const std::string cases[] = {
      good.substr(0, good.size() - 1),  // cut short
      good + good,                      // decodes past the size
      read_file(object(text, true)).replace(20, 4, "junk"),
      [&] {  // another content of the same size
        platform::ZstdCompressor c(3, other.size());
        std::string s;
        const platform::ZstdSink sink = [&](std::string_view p) { return s.append(p), true; };
        EXPECT_TRUE(c.compress(other, sink) && c.finish(sink));
        return s;
      }(),
  };
  for (const std::string& bad : cases) {
    write_file(object(text, true), bad);
    const testing::CliRun r = publish("1.1", {"--allow-downgrade"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string name = "windows/files/" + zstd_object_path(sha256_hex(text));
    EXPECT_EQ(r.err, "norwen-publish: warning: the object " + name +
                         " held other bytes and was replaced; upload it again\n");
    EXPECT_EQ(decode(read_file(object(text, true)), text.size()), text);
    EXPECT_EQ(declared("data/text.dat"), read_file(object(text, true)).size());
  }
}

// With --chunks every chunk object gets a form where it pays, declared per
// chunk; a chunk that is a whole file has that file's form; forms are kept
// when intact and replaced when not, as whole files' are.
TEST_F(PublishCompressedTest, ChunksGetFormsOfTheirOwn) {
  write_file(build() / "bin/client", "client");
  const std::string head = text_of(600'000), tail = noise(600'000);
  write_file(build() / "data/mixed.pak", head + tail);
  ASSERT_EQ(publish("1.0", {"--chunks"}).status, 0);
  const Manifest m = manifest();
  ASSERT_EQ(m.chunks.size(), 1u);
  const FileChunks list = m.chunks[0];
  ASSERT_EQ(list.forms.size(), list.chunks.size());
  std::uint64_t at = 0;
  std::size_t with_form = 0;
  std::string some_form;
  for (std::size_t i = 0; i < list.chunks.size(); ++i) {
    const ChunkRef& chunk = list.chunks[i];
    const std::string bytes = (head + tail).substr(at, chunk.size);
    at += chunk.size;
    const fs::path form = out() / "windows/files" / zstd_object_path(digest_hex(chunk.sha256));
    // Text compresses, noise does not; the raw chunk object stays either way.
    EXPECT_EQ(read_file(out() / "windows/files" / object_path(digest_hex(chunk.sha256))), bytes);
    if (list.forms[i] == 0) {
      EXPECT_FALSE(fs::exists(form)) << i;
      continue;
    }
    ++with_form;
    some_form = form.string();
    EXPECT_EQ(read_file(form).size(), list.forms[i]);
    EXPECT_EQ(decode(read_file(form), chunk.size), bytes);
  }
  EXPECT_GT(with_form, 0u);
  EXPECT_LT(with_form, list.chunks.size());
  EXPECT_TRUE(validate_manifest(m));

  // Kept when intact; a damaged one is replaced and named.
  const testing::CliRun again = publish("1.1", {"--chunks"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("new objects:    0, 0 bytes"), std::string::npos) << again.out;
  write_file(some_form, "junk");
  const testing::CliRun mended = publish("1.2", {"--chunks"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  EXPECT_NE(mended.err.find("held other bytes and was replaced"), std::string::npos) << mended.err;
  EXPECT_EQ(manifest().chunks[0].forms.size(), list.chunks.size());
  EXPECT_NE(read_file(some_form), "junk");
}

TEST_F(PublishCompressedTest, NoCompressDeclaresNoneAndLevelsAreChecked) {
  write_file(build() / "bin/client", "client");
  const std::string text = text_of(100'000);
  write_file(build() / "data/text.dat", text);
  const testing::CliRun r = publish("1.0", {"--no-compress"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(declared("data/text.dat"), std::nullopt);
  EXPECT_FALSE(fs::exists(object(text, true)));
  EXPECT_EQ(r.out.find("compressed:"), std::string::npos) << r.out;

  // The level reaches the compressor: each gives its own form, and each
  // form decodes to the text.
  std::set<std::string> forms;
  for (const char* level : {"1", "9", "19"}) {
    fs::remove_all(out());
    ASSERT_EQ(publish("1.0", {"--zstd-level", level}).status, 0);
    const std::string form = read_file(object(text, true));
    EXPECT_EQ(declared("data/text.dat"), form.size()) << level;
    EXPECT_EQ(decode(form, text.size()), text) << level;
    forms.insert(form);
  }
  EXPECT_EQ(forms.size(), 3u);

  const struct {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"--zstd-level", "0"}, "--zstd-level 0 is not a level from 1 to 19"},
      {{"--zstd-level", "20"}, "--zstd-level 20 is not a level from 1 to 19"},
      {{"--zstd-level", "3x"}, "--zstd-level 3x is not a level from 1 to 19"},
      {{"--no-compress", "--zstd-level", "3"}, "--zstd-level and --no-compress exclude each other"},
      {{"--no-compress", "--no-compress"}, "--no-compress given twice"},
  };
  for (const auto& u : usage) {
    const testing::CliRun bad = publish("1.0", u.args);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "norwen-publish: " + u.err + "\n(try norwen-publish --help)\n");
  }
}

TEST(CompressionPays, AtLeastFivePercent) {
  const struct {
    std::uint64_t size, compressed;
    bool pays;
  } cases[] = {
      {100, 95, true},
      {100, 96, false},
      {101, 95, true},
      {101, 96, false},
      {20, 19, true},
      {19, 18, true},
      {19, 19, false},
      {1 << 20, 996'147, true},
      {1 << 20, 996'148, false},
      {100, 0, false},
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish::compression_pays(c.size, c.compressed), c.pays)
        << c.compressed << " of " << c.size;
  }
}

}  // namespace
}  // namespace norwen
