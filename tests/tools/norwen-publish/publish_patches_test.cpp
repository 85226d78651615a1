// norwen-publish's binary patches: with --previous, a patch from each
// changed file's earlier versions that the store holds, kept where it beats
// the other routes, declared content to content, stored by its digest.
#include "publish_patches.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/zstd_patch.h"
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

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// `base` with a few bytes changed at `at` and some appended.
std::string edited(std::string base, std::size_t at, unsigned seed) {
  base.replace(at, 64, noise(64, seed));
  return base + noise(100, seed + 1);
}

std::optional<std::string> apply(const std::string& base, const std::string& patch,
                                 std::size_t size) {
  std::string out(size, '\0');
  platform::ZstdPatchDecoder decoder(base, std::span<char>(out.data(), out.size()));
  if (!decoder.decode(patch) || !decoder.finish()) return std::nullopt;
  return out;
}

class PublishPatchesTest : public ::testing::Test {
 protected:
  fs::path build() const { return tmp_.path() / "build"; }
  fs::path out() const { return tmp_.path() / "out"; }
  fs::path object(const std::string& sha) const {
    return out() / "windows/files" / object_path(sha);
  }

  testing::CliRun publish(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {build().string(), out().string(), "--version",
                                     version,          "--launch",     "bin/client"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_publish(args);
  }
  // Publishes and keeps a copy of the manifest as `name`.
  std::string publish_kept(const std::string& version, const std::string& name,
                           std::vector<std::string> extra = {}) {
    const testing::CliRun r = publish(version, std::move(extra));
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path kept = tmp_.path() / name;
    fs::copy_file(out() / "windows/manifest.json", kept, fs::copy_options::overwrite_existing);
    last_out_ = r.out;
    return kept.string();
  }

  Manifest manifest() const {
    auto m = read_manifest(read_file(out() / "windows/manifest.json"));
    EXPECT_TRUE(m);
    return m ? *m : Manifest{};
  }

  testing::TempDir tmp_;
  std::string last_out_;
};

TEST_F(PublishPatchesTest, FromEachEarlierVersionTheStoreHolds) {
  const std::string v1 = noise(300'000, 1);
  const std::string v2 = edited(v1, 1000, 2);
  const std::string v3 = edited(v2, 200'000, 3);
  write_file(build() / "bin/client", "client 1");
  write_file(build() / "data/world.pak", v1);
  write_file(build() / "data/gone.txt", "only in 1");
  const std::string m1 = publish_kept("1", "m1.json");
  write_file(build() / "data/world.pak", v2);
  fs::remove(build() / "data/gone.txt");
  const std::string m2 = publish_kept("2", "m2.json", {"--previous", m1});
  write_file(build() / "data/world.pak", v3);
  write_file(build() / "bin/client", "client 3");
  const std::string m3 = publish_kept("3", "m3.json", {"--previous", m2, "--previous", m1});

  const Manifest m = manifest();
  ASSERT_TRUE(validate_manifest(m));
  // A patch from each version players may hold, to the new one; the tiny
  // client gets none, as no patch of it could pay.
  ASSERT_EQ(m.patches.size(), 2u);
  for (const FilePatch& patch : m.patches) {
    SCOPED_TRACE(patch.base);
    EXPECT_EQ(patch.target, sha256_hex(v3));
    const std::string& base = patch.base == sha256_hex(v2) ? v2 : v1;
    EXPECT_EQ(patch.base, sha256_hex(base));
    const std::string object_bytes = read_file(object(patch.sha256));
    EXPECT_EQ(object_bytes.size(), patch.size);
    EXPECT_EQ(sha256_hex(object_bytes), patch.sha256);
    EXPECT_LT(patch.size, 2000u);
    EXPECT_EQ(apply(base, object_bytes, v3.size()), v3);
  }
  // Files only an older release had are deleted too.
  EXPECT_EQ(m.obsolete, std::vector<std::string>{"data/gone.txt"});
  EXPECT_NE(last_out_.find("patches:        2, "), std::string::npos) << last_out_;
  EXPECT_FALSE(fs::exists(out() / ".norwen-publish-patches"));

  // The same release again: the patches are made anew and their objects kept.
  const testing::CliRun again = publish("3.1", {"--previous", m3, "--previous", m1});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(manifest().patches.size(), 1u);  // m3 holds v3 already: from v1 only
  EXPECT_EQ(manifest().patches[0].base, sha256_hex(v1));
}

TEST_F(PublishPatchesTest, OnlyWhereItPaysAndTheBaseIsHeld) {
  const std::string v1 = noise(300'000, 1);
  write_file(build() / "bin/client", "client");
  write_file(build() / "data/a.pak", v1);
  write_file(build() / "data/b.pak", v1.substr(0, 100'000));
  const std::string m1 = publish_kept("1", "m1.json");

  // a.pak becomes new noise (a patch cannot pay); b.pak's base is gone from
  // the store (no patch can be made).
  write_file(build() / "data/a.pak", noise(300'000, 9));
  write_file(build() / "data/b.pak", edited(v1.substr(0, 100'000), 10, 4));
  fs::remove(object(sha256_hex(v1.substr(0, 100'000))));
  const std::string m2 = publish_kept("2", "m2.json", {"--previous", m1});
  EXPECT_TRUE(manifest().patches.empty());
  EXPECT_NE(last_out_.find("patches:        0, 0 bytes"), std::string::npos) << last_out_;
  EXPECT_TRUE(fs::is_empty(out() / "windows/files") == false);

  // --no-patches makes none, even where one would pay: a.pak back near
  // what release 1 had.
  write_file(build() / "data/a.pak", edited(v1, 5, 5));
  const std::string m3 =
      publish_kept("3", "m3.json", {"--previous", m2, "--previous", m1, "--no-patches"});
  EXPECT_TRUE(manifest().patches.empty());
  EXPECT_EQ(last_out_.find("patches:"), std::string::npos) << last_out_;
  write_file(build() / "data/a.pak", edited(v1, 50, 6));
  publish_kept("4", "m4.json", {"--previous", m3, "--previous", m1, "--patch-level", "1"});
  ASSERT_EQ(manifest().patches.size(), 2u);
  EXPECT_EQ(manifest().patches[0].target, manifest().patches[1].target);
}

// With chunk lists the patch must beat the chunks too: what it replaces is
// the few changed chunks, not the file.
TEST_F(PublishPatchesTest, WeighedAgainstTheChunksToo) {
  const std::string v1 = noise(3 << 20, 1);
  write_file(build() / "bin/client", "client");
  write_file(build() / "data/world.pak", v1);
  const std::string m1 = publish_kept("1", "m1.json", {"--chunks"});
  write_file(build() / "data/world.pak", edited(v1, 2 << 20, 7));
  publish_kept("2", "m2.json", {"--chunks", "--previous", m1});
  const Manifest m = manifest();
  ASSERT_EQ(m.patches.size(), 1u);
  // Replaced: the one or two chunks around the edit and the last one.
  const auto at = last_out_.find("in place of ");
  ASSERT_NE(at, std::string::npos) << last_out_;
  EXPECT_EQ(last_out_.find("MiB", at), std::string::npos) << last_out_;
}

TEST_F(PublishPatchesTest, UsageErrors) {
  write_file(build() / "bin/client", "client");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } usage[] = {
      {{"--patch-level", "0"}, "--patch-level 0 is not a level from 1 to 19"},
      {{"--patch-level", "x"}, "--patch-level x is not a level from 1 to 19"},
      {{"--no-patches", "--patch-level", "3"}, "--patch-level and --no-patches exclude each other"},
      {{"--no-patches", "--no-patches"}, "--no-patches given twice"},
  };
  for (const auto& u : usage) {
    const testing::CliRun r = publish("1", u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "norwen-publish: " + u.err + "\n(try norwen-publish --help)\n");
  }
  // A second --previous that is no manifest is refused like the first.
  const std::string m1 = publish_kept("1", "m1.json");
  write_file(tmp_.path() / "junk.json", "{}");
  const testing::CliRun r =
      publish("2", {"--previous", m1, "--previous", (tmp_.path() / "junk.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "norwen-publish: bad_manifest: --previous " +
                       (tmp_.path() / "junk.json").string() + ": not a manifest\n");
}

TEST(PatchPays, FivePercentAndAKibibyte) {
  EXPECT_TRUE(publish::patch_pays(100'000, 95'000));
  EXPECT_FALSE(publish::patch_pays(100'000, 95'001));
  EXPECT_TRUE(publish::patch_pays(10'000, 8'976));
  EXPECT_FALSE(publish::patch_pays(10'000, 8'977));
  EXPECT_FALSE(publish::patch_pays(1'000, 1));
  EXPECT_FALSE(publish::patch_pays(100'000, 0));
}

}  // namespace
}  // namespace norwen
