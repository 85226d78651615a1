// norwen-publish's packs: the small files' distinct contents in path order,
// in frames that each decode alone to their members, named by the digest of
// their bytes, beside the files' own objects, which stay; kept when
// published again.
#include "publish_packs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Appends numbered entries until at least `size` bytes are there, then cuts to exactly `size`.
// Different `n` give different contents and so different digests, which the tests rely on to tell
// the files apart.
std::string lines(int n, std::size_t size) {
  std::string s;
  while (s.size() < size) s += "unit " + std::to_string(n) + " line " + std::to_string(s.size());
  s.resize(size);
  return s;
}

class PublishPacksTest : public ::testing::Test {
 protected:
  fs::path build() const { return tmp_.path() / "build"; }
  fs::path out() const { return tmp_.path() / "out"; }

  // Runs the publisher over build() into out() with fixed arguments and `extra` at the end. The
  // version is always 1 and the store is kept between calls, so a second call within one test
  // publishes over the first one's results.
  testing::CliRun publish(std::vector<std::string> extra) {
    std::vector<std::string> args = {build().string(), out().string(), "--version",    "1",
                                     "--launch",       "bin/client",   "--zstd-level", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_publish(args);
  }

  // Each test gets its own fixture and so a fresh directory; out() is not created here.
  testing::TempDir tmp_;
};

TEST_F(PublishPacksTest, SmallContentsOnceInPathOrderInFramesThatDecodeAlone) {
  // Written out of path order; "units/b" and "zcopy" share one content;
  // "big" is at the size limit and stays out; the empty file too.
  const std::string a = lines(1, 3000), b = lines(2, 5000), c = lines(3, 2000);
  write_file(build() / "units/c", c);
  write_file(build() / "units/a", a);
  write_file(build() / "units/b", b);
  write_file(build() / "zcopy", b);
  write_file(build() / "big", lines(4, 16384));
  write_file(build() / "empty", "");
  write_file(build() / "bin/client", "#!/bin/sh\n");
  const testing::CliRun r = publish({"--pack-below", "16K", "--pack-frame", "4K"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("packed:         1 packs"), std::string::npos) << r.out;

  const std::optional<Manifest> m = read_manifest(read_file(out() / "windows/manifest.json"));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->packs.size(), 1u);
  const Pack& pack = m->packs[0];
  std::vector<std::string> members;
  for (const Sha256Bytes& d : pack.members) members.push_back(digest_hex(d));
  // In path order "bin/client" comes first and "zcopy" last. The content of "zcopy" was already
  // listed for "units/b", so four members stand for five small files.
  EXPECT_EQ(members, (std::vector<std::string>{sha256_hex("#!/bin/sh\n"), sha256_hex(a),
                                               sha256_hex(b), sha256_hex(c)}));
  // A frame closes once it holds 4 KiB: the program, a and b, then c.
  ASSERT_EQ(pack.frames.size(), 2u);
  // 10 + 3000 = 3010 bytes is still under 4096, so b joins the frame and takes it to 8010. A
  // content is never split here, so a frame can run well past the size asked for.
  EXPECT_EQ(pack.frames[0].members, 3u);
  const std::string bytes =
      read_file(out() / "windows/files" / object_path(digest_hex(pack.sha256)));
  EXPECT_EQ(sha256_hex(bytes), digest_hex(pack.sha256));
  EXPECT_EQ(bytes.size(), pack.size);
  const std::vector<std::string> contents = {"#!/bin/sh\n", a, b, c};
  // `at` is a byte offset into the pack and `member` an index into `contents`. Frames lie back to
  // back, so each one's start is the sum of the sizes before it; both must advance once per frame.
  std::size_t at = 0, member = 0;
  for (const PackFrame& frame : pack.frames) {
    std::string expected;
    for (std::size_t k = 0; k < frame.members; ++k) expected += contents[member + k];
    member += frame.members;
    // A new decoder for each frame, so nothing learned from an earlier frame can help decode this
    // one.
    platform::ZstdDecoder decoder(expected.size());
    std::string decoded;
    ASSERT_TRUE(decoder.decode(bytes.substr(at, frame.size), [&](std::string_view piece) {
      decoded.append(piece);
      return true;
    }));
    EXPECT_TRUE(decoder.finish());
    EXPECT_EQ(decoded, expected);
    at += frame.size;
  }
  // The files' own objects are all there, for launchers without packs.
  for (const std::string* content : {&a, &b, &c}) {
    EXPECT_EQ(read_file(out() / "windows/files" / object_path(sha256_hex(*content))), *content);
  }

  // Published again: the pack has the same bytes, the same name, and stays.
  const testing::CliRun again = publish({"--pack-below", "16K", "--pack-frame", "4K"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("new objects:    0, 0 bytes to upload"), std::string::npos) << again.out;
  // `m` was parsed before the second run rewrote the manifest, so this compares the two runs.
  EXPECT_EQ(read_manifest(read_file(out() / "windows/manifest.json"))->packs, m->packs);

  const testing::CliRun none = publish({"--no-packs"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(read_manifest(read_file(out() / "windows/manifest.json"))->packs.empty());
}

TEST_F(PublishPacksTest, SizesAndTheirOptionsAreChecked) {
  const struct {
    const char* text;
    // Empty where the text must be refused. The last row is 2^34 times 2^30 = 2^64, one more than
    // 64 bits hold; unchecked, it would wrap to 0.
    std::optional<std::uint64_t> size;
  } sizes[] = {{"65536", 65536}, {"64K", 64 << 10},
               {"4M", 4 << 20},  {"1G", std::uint64_t{1} << 30},
               {"0", {}},        {"", {}},
               {"4k", {}},       {"K", {}},
               {"-1", {}},       {"17179869184G", {}}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.text);
    // An empty optional differs from one holding 0, so "0" has to be refused, not read as zero.
    EXPECT_EQ(publish::parse_byte_size(s.text), s.size);
  }
  // The program to launch exists, so the options are what the runs below fail on.
  write_file(build() / "bin/client", "x");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--pack-below", "12Q"},
       "norwen-publish: --pack-below 12Q is not a size such as 65536 or 64K\n"},
      {{"--pack-frame", "0"},
       "norwen-publish: --pack-frame 0 is not a size such as 65536 or 64K\n"},
      {{"--no-packs", "--pack-size", "1M"},
       "norwen-publish: --no-packs excludes --pack-below, --pack-size and --pack-frame\n"},
      {{"--no-packs", "--no-packs"}, "norwen-publish: --no-packs given twice\n"},
  };
  for (const auto& c : cases) {
    const testing::CliRun r = publish(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err + "(try norwen-publish --help)\n");
    // Options are refused before any output is made. This holds across the loop only because no
    // case publishes successfully.
    EXPECT_FALSE(fs::exists(out()));
  }
}

}  // namespace
}  // namespace norwen
