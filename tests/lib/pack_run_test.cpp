// Packs and copies in an update run, against a loopback server: what
// travels, and that nothing unverified is ever put in place when a pack's
// bytes are wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "lib/http_client.h"
#include "release/install_layout.h"
#include "support/delta_support.h"
#include "update_fixture.h"
#include "updater/local_index.h"
#include "updater/update_run.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using testing::content_path;
using testing::read_file;
using testing::Response;
using testing::sha256_hex;
namespace fs = std::filesystem;

std::string text(char fill, std::size_t n) {
  std::string s;
  while (s.size() < n) s += std::string("tile ") + fill + std::to_string(s.size()) + "; ";
  s.resize(n);
  return s;
}

class PackRunTest : public ::testing::Test {
 protected:
  PackRunTest() {
    options_.retry_wait_unit = 5ms;
    manifest_.format = 1;
    manifest_.version = "2";
    manifest_.launch = "a";
  }

  // Serves each content by its own object and adds its file to the
  // manifest.
  ManifestFile add(const std::string& path, const std::string& content) {
    ManifestFile file = testing::serve(server_, path, content);
    manifest_.files.push_back(file);
    return file;
  }

  // A pack of `frames` (each a run of contents), served with ranges; a
  // frame's bytes in the pack are `stored` when given, its contents
  // otherwise.
  void add_pack(const std::vector<std::vector<std::string>>& frames,
                const std::map<std::size_t, std::string>& stored = {}) {
    Pack pack;
    std::string bytes;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      std::string decoded;
      for (const std::string& member : frames[k]) {
        decoded += member;
        pack.members.push_back(*parse_digest_hex(sha256_hex(member)));
      }
      const auto it = stored.find(k);
      const std::string frame = testing::zstd_frame(it != stored.end() ? it->second : decoded);
      pack.frames.push_back({frame.size(), frames[k].size()});
      bytes += frame;
    }
    pack.size = bytes.size();
    pack_sha_ = sha256_hex(bytes);
    pack.sha256 = *parse_digest_hex(pack_sha_);
    manifest_.packs.push_back(pack);
    server_.on(content_path(pack_sha_), testing::static_file(bytes, "\"p\""));
  }

  Status run(std::vector<ManifestFile> pending) {
    EXPECT_TRUE(validate_manifest(manifest_));
    std::uint64_t bytes = 0;
    for (const auto& f : pending) bytes += f.size;
    return run_update(UpdateRun{
        .app = app_,
        .install_dir = dir_.path(),
        .manifest = manifest_,
        .pending = std::move(pending),
        .pending_bytes = bytes,
        .file_address = [this](std::string_view sha) -> Result<std::string> {
          return server_.url(content_path(sha));
        },
        .download_transport = download_client(options_)->transport(),
        .options = options_,
    });
  }

  // Requests per path, with the Range each asked for.
  std::map<std::string, std::vector<std::string>> requested() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& r : server_.requests()) out[r.path].push_back(r.header("Range").value_or(""));
    return out;
  }

  // Changes a byte of the installed file at `path` and keeps its size and
  // time: its index entry still matches.
  void change_unseen(const std::string& path) {
    const fs::path file = dir_.path() / path;
    std::string bytes = read_file(file);
    bytes[10] ^= 1;
    const auto then = fs::last_write_time(file);
    testing::write_file(file, bytes);
    fs::last_write_time(file, then);
  }

  // Each of `files` is in the index with its digest and its time on disk.
  void expect_recorded(const std::vector<ManifestFile>& files) {
    const LocalIndex index = read_local_index(dir_.path());
    for (const ManifestFile& f : files) {
      const IndexEntry* entry = index.find(f.path);
      ASSERT_NE(entry, nullptr) << f.path;
      EXPECT_EQ(entry->sha256, f.sha256);
      EXPECT_EQ(entry->mtime, index_mtime(fs::last_write_time(dir_.path() / f.path)));
    }
  }

  void expect_no_temporaries() {
    const fs::path temps = dir_.path() / kBookkeepingFolder / kTemporaryFolder;
    EXPECT_TRUE(!fs::exists(temps) || fs::is_empty(temps));
  }

  // Lists `content` at `path` in the manifest without serving it: it may
  // come only from the disk.
  ManifestFile unserved(const std::string& path, const std::string& content) {
    ManifestFile file{path, content.size(), sha256_hex(content)};
    manifest_.files.push_back(file);
    return file;
  }

  // Puts `content` at `path` of the install as an earlier update left it:
  // written an hour ago and recorded so in the index.
  void installed(const std::string& path, const std::string& content) {
    const auto then = fs::file_time_type::clock::now() - 1h;
    testing::write_file(dir_.path() / path, content);
    fs::last_write_time(dir_.path() / path, then);
    const std::string sha = sha256_hex(content);
    index_.insert(path, IndexEntry{content.size(), index_mtime(then), sha});
    ASSERT_TRUE(write_local_index(dir_.path(), index_));
  }

  std::vector<std::string> fallbacks() {
    std::vector<std::string> out;
    for (const auto& [event, payload] : app_.events()) {
      if (event == "update-fallback") out.push_back(payload);
    }
    return out;
  }

  testing::LoopbackServer server_;
  testing::TempDir dir_;
  testing::FakeApp app_;
  EngineOptions options_;
  Manifest manifest_;
  std::string pack_sha_;
  LocalIndex index_;
};

TEST_F(PackRunTest, AFreshInstallTakesThePackInOneRequestAndCopiesDuplicates) {
  const std::string a = text('a', 3000), b = text('b', 5000), c = text('c', 7000);
  const std::vector<ManifestFile> pending = {add("d/a", a), add("d/b", b), add("d/c", c),
                                             add("e/a-again", a)};
  add_pack({{a, b}, {c}});
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "d/a"), a);
  EXPECT_EQ(read_file(dir_.path() / "d/b"), b);
  EXPECT_EQ(read_file(dir_.path() / "d/c"), c);
  EXPECT_EQ(read_file(dir_.path() / "e/a-again"), a);
  // One request for the pack, no Range: it is fetched whole; nothing else.
  EXPECT_EQ(requested(),
            (std::map<std::string, std::vector<std::string>>{{content_path(pack_sha_), {""}}}));
  expect_recorded(pending);
  EXPECT_TRUE(fallbacks().empty());
  const auto events = testing::progress_events(app_);
  EXPECT_EQ(events.back()["doneBytes"], 2 * a.size() + b.size() + c.size());
  EXPECT_EQ(events.back()["filesDone"], 4);
}

TEST_F(PackRunTest, AMemberWhoseBytesAreWrongLandsFromItsOwnObject) {
  const std::string a = text('a', 3000), b = text('b', 5000), c = text('c', 7000);
  const std::vector<ManifestFile> pending = {add("a", a), add("b", b), add("c", c)};
  // The pack's first frame holds b's bytes with one changed: a's are right.
  std::string wrong_b = b;
  wrong_b[100] ^= 1;
  add_pack({{a, b}, {c}}, {{0, a + wrong_b}});
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "a"), a);
  EXPECT_EQ(read_file(dir_.path() / "b"), b);
  EXPECT_EQ(read_file(dir_.path() / "c"), c);
  const auto got = requested();
  EXPECT_EQ(got.at(content_path(pack_sha_)).size(), 1u);
  EXPECT_EQ(got.at(content_path(pending[1].sha256)).size(), 1u);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(fallbacks(), (std::vector<std::string>{R"({"path":"b","reason":"corrupt: b failed )"
                                                   R"(verification"})"}));
}

TEST_F(PackRunTest, AFrameThatDecodesPastItsMembersIsCorruptAndItsMembersLandAlone) {
  const std::string a = text('a', 3000), b = text('b', 5000);
  const std::vector<ManifestFile> pending = {add("a", a), add("b", b)};
  // The one frame decodes to a and b and then more.
  add_pack({{a, b}}, {{0, a + b + "and then some"}});
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "a"), a);
  EXPECT_EQ(read_file(dir_.path() / "b"), b);
  // The decoder stops at the frame's bound before it hands on the bytes
  // that cross it, so b never completes: each attempt fails, and both land
  // from their own objects.
  const auto got = requested();
  EXPECT_EQ(got.at(content_path(pack_sha_)).size(), 3u);
  EXPECT_EQ(got.at(content_path(pending[0].sha256)).size() +
                got.at(content_path(pending[1].sha256)).size(),
            2u);
  EXPECT_EQ(fallbacks().size(), 2u);
  expect_no_temporaries();
}

TEST_F(PackRunTest, ATruncatedFrameFailsItsMembersOverToTheirOwnObjects) {
  const std::string a = text('a', 3000), b = text('b', 5000);
  const std::vector<ManifestFile> pending = {add("a", a), add("b", b)};
  // The frame decodes to a and only part of b.
  add_pack({{a, b}}, {{0, a + b.substr(0, 4000)}});
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "a"), a);
  EXPECT_EQ(read_file(dir_.path() / "b"), b);
  const auto got = requested();
  EXPECT_EQ(got.at(content_path(pack_sha_)).size(), 3u);
  EXPECT_EQ(got.at(content_path(pending[1].sha256)).size(), 1u);
  EXPECT_EQ(got.count(content_path(pending[0].sha256)), 0u);
  ASSERT_EQ(fallbacks().size(), 1u);
  EXPECT_NE(fallbacks()[0].find(R"("path":"b")"), std::string::npos);
  EXPECT_NE(fallbacks()[0].find("corrupt: pack " + pack_sha_ + " failed verification"),
            std::string::npos);
  expect_no_temporaries();
}

TEST_F(PackRunTest, AnUpdateOfAFewMembersTakesOneRangeOfFrames) {
  // Frames of about 40 KB of text each: their compressed bytes and one
  // request cost less than the two files alone.
  const std::string a = text('a', 40000), b = text('b', 40000), c = text('c', 40000),
                    d = text('d', 40000);
  add("a", a);
  const ManifestFile fb = add("b", b), fc = add("c", c);
  add("d", d);
  add_pack({{a}, {b}, {c}, {d}});
  ASSERT_TRUE(run({fb, fc}));
  EXPECT_EQ(read_file(dir_.path() / "b"), b);
  EXPECT_EQ(read_file(dir_.path() / "c"), c);
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
  const Pack& pack = manifest_.packs[0];
  const std::uint64_t first = pack.frames[0].size;
  const std::uint64_t last = first + pack.frames[1].size + pack.frames[2].size - 1;
  EXPECT_EQ(requested(), (std::map<std::string, std::vector<std::string>>{
                             {content_path(pack_sha_),
                              {"bytes=" + std::to_string(first) + "-" + std::to_string(last)}}}));
}

// A release that moves one file, duplicates another and adds an empty one
// brings no byte the disk lacks: nothing is asked of the server. The moved
// file's old path is obsolete and goes after the copy has read it.
TEST_F(PackRunTest, MovedDuplicatedAndEmptyFilesAreMadeFromTheDisk) {
  const std::string x = text('x', 9000), y = text('y', 4000);
  installed("old/x", x);
  installed("keep/y", y);
  manifest_.files.push_back({"keep/y", y.size(), sha256_hex(y)});
  manifest_.obsolete = {"old/x"};
  const std::vector<ManifestFile> pending = {unserved("new/x", x), unserved("dup/y", y),
                                             unserved("empty", "")};
  ASSERT_TRUE(run(pending));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(read_file(dir_.path() / "new/x"), x);
  EXPECT_EQ(read_file(dir_.path() / "dup/y"), y);
  EXPECT_EQ(read_file(dir_.path() / "keep/y"), y);
  EXPECT_EQ(read_file(dir_.path() / "empty"), "");
  EXPECT_FALSE(fs::exists(dir_.path() / "old/x"));
  expect_recorded(pending);
  EXPECT_TRUE(fallbacks().empty());
  // The copies' bytes count when they land, as a download's do.
  const auto events = testing::progress_events(app_);
  EXPECT_EQ(events.back()["doneBytes"], x.size() + y.size());
  EXPECT_EQ(events.back()["totalBytes"], x.size() + y.size());
  EXPECT_EQ(events.back()["filesDone"], 3);
  expect_no_temporaries();
}

// Sources that the same run replaces are read before they are: two files
// that trade places, and a file whose old content moves while a smaller
// fetched one, which starts first, takes its path.
TEST_F(PackRunTest, ASourceIsCopiedBeforeTheRunReplacesIt) {
  const std::string x = text('x', 9000), y = text('y', 8000), s = text('s', 7000),
                    z = text('z', 100);
  installed("a", x);
  installed("b", y);
  installed("s", s);
  const std::vector<ManifestFile> pending = {unserved("a", y), unserved("b", x), add("s", z),
                                             unserved("t", s)};
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "a"), y);
  EXPECT_EQ(read_file(dir_.path() / "b"), x);
  EXPECT_EQ(read_file(dir_.path() / "s"), z);
  EXPECT_EQ(read_file(dir_.path() / "t"), s);
  EXPECT_EQ(
      requested(),
      (std::map<std::string, std::vector<std::string>>{{content_path(pending[2].sha256), {""}}}));
  EXPECT_TRUE(fallbacks().empty());
  expect_no_temporaries();
}

// A source whose bytes changed while its size and time did not (the index
// cannot tell) fails the copy's check: the file is fetched instead, and
// the bar does not count it twice.
TEST_F(PackRunTest, ACopyThatDoesNotVerifyFallsBackToItsObject) {
  const std::string x = text('x', 9000);
  installed("old/x", x);
  change_unseen("old/x");
  const ManifestFile moved = add("new/x", x);
  ASSERT_TRUE(run({moved}));
  EXPECT_EQ(read_file(dir_.path() / "new/x"), x);
  EXPECT_EQ(requested(),
            (std::map<std::string, std::vector<std::string>>{{content_path(moved.sha256), {""}}}));
  EXPECT_EQ(fallbacks(), (std::vector<std::string>{R"({"path":"new/x","reason":"corrupt: new/x )"
                                                   R"(failed verification"})"}));
  EXPECT_EQ(testing::progress_events(app_).back()["doneBytes"], x.size());
  expect_no_temporaries();
}

// The route a failed copy takes is the one the plan would have given the
// file: here the patch from its installed older version, not its object.
TEST_F(PackRunTest, ACopyThatDoesNotVerifyTakesThePatchItWouldHaveHad) {
  const std::string base = text('p', 20000);
  std::string x = base;
  x.replace(5000, 12, "edited bytes");
  installed("p", base);
  installed("old/x", x);
  change_unseen("old/x");
  const ManifestFile file = add("p", x);
  const std::string patch = testing::make_patch(base, x);
  const std::string patch_sha = sha256_hex(patch);
  server_.on(content_path(patch_sha), Response::text(200, patch));
  manifest_.patches = {{sha256_hex(base), file.sha256, patch_sha, patch.size()}};
  ASSERT_TRUE(run({file}));
  EXPECT_EQ(read_file(dir_.path() / "p"), x);
  EXPECT_EQ(requested(),
            (std::map<std::string, std::vector<std::string>>{{content_path(patch_sha), {""}}}));
  EXPECT_EQ(fallbacks(), (std::vector<std::string>{R"({"path":"p","reason":"corrupt: p )"
                                                   R"(failed verification"})"}));
  expect_no_temporaries();
}

// A file of no bytes with another digest than that of no bytes can never
// verify: it is asked for, as before, and fails as any such download does.
TEST_F(PackRunTest, ASizeZeroFileOfAnotherDigestFails) {
  ManifestFile odd{"odd", 0, sha256_hex("not empty")};
  manifest_.files.push_back(odd);
  server_.on(content_path(odd.sha256), Response::text(200, ""));
  const Status ran = run({odd});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().text(), "corrupt: odd failed verification");
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(dir_.path() / "odd"));
}

}  // namespace
}  // namespace norwen
