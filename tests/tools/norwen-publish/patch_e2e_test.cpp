// Binary patches end to end: releases written by norwen-publish with
// --previous, served as a static server would, updated through norwenctl;
// the server's log of requests shows that only the patch travelled, and a
// patch that fails in any way leaves the file to its chunks, then to its
// whole object, with the reason in the update-fallback event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "release/manifest.h"
#include "release/manifest_writer.h"
#include "release/release_layout.h"
#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/folder_server.h"
#include "support/release_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FolderServer;
using testing::make_patch;
using testing::random_bytes;
using testing::read_file;
using testing::Request;
using testing::Response;
using testing::sha256_hex;
using testing::write_file;

std::string served(std::string_view sha256) {
  return "/launcher/windows/files/" + object_path(sha256);
}

class PatchEndToEnd : public ::testing::Test {
 protected:
  PatchEndToEnd()
      : v1(random_bytes(3 << 20, 5)),
        v2(edited(v1)),
        server(www()),
        root_env("NORWEN_MANIFEST_ROOT", server.root()),
        dir_env("NORWEN_INSTALL_DIR", install().string()) {
    options.retry_wait_unit = 1ms;
  }

  static std::string edited(std::string s) {
    s.replace(1 << 20, 300, random_bytes(300, 6));
    s.insert(2 << 20, random_bytes(100, 7));
    return s;
  }

  // Release 1 installed, release 2 published over it with --previous.
  void publish_both(const std::vector<std::string>& extra) {
    write_file(build() / "bin/game", "#!/bin/sh\n");
    write_file(build() / "data/world.pak", v1);
    ASSERT_EQ(publish("1", extra), 0);
    ASSERT_EQ(testing::run_cli({"check", "update"}, options).status, 0);
    fs::copy_file(www() / "windows/manifest.json", tmp.path() / "m1.json");
    write_file(build() / "data/world.pak", v2);
    std::vector<std::string> more = extra;
    more.insert(more.end(), {"--previous", (tmp.path() / "m1.json").string()});
    ASSERT_EQ(publish("2", more), 0);
  }

  int publish(const std::string& version, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {build().string(), www().string(), "--version",     version,
                                     "--launch",       "bin/game",     "--patch-level", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::CliRun r = testing::run_publish(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status;
  }

  Manifest live() const {
    auto m = read_manifest(read_file(www() / "windows/manifest.json"));
    EXPECT_TRUE(m);
    return m ? *m : Manifest{};
  }

  // Declares `bytes` as the release's one patch, in place of the
  // publisher's, as a faulty publisher could.
  void declare_patch(const std::string& bytes, const std::string& base) {
    Manifest m = live();
    ASSERT_EQ(m.patches.size(), 1u);
    m.patches[0].base = base;
    m.patches[0].sha256 = sha256_hex(bytes);
    m.patches[0].size = bytes.size();
    write_file(www() / "windows/files" / object_path(sha256_hex(bytes)), bytes);
    const auto text = write_manifest(m);
    ASSERT_TRUE(text);
    write_file(www() / "windows/manifest.json", *text);
  }

  fs::path build() const { return tmp.path() / "build"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path install() const { return tmp.path() / "install"; }

  testing::TempDir tmp;
  const std::string v1;
  const std::string v2;
  FolderServer server;
  testing::ScopedEnv root_env;
  testing::ScopedEnv dir_env;
  EngineOptions options;
};

TEST_F(PatchEndToEnd, OnlyThePatchTravels) {
  publish_both({"--chunks"});
  const Manifest m = live();
  ASSERT_EQ(m.patches.size(), 1u);
  const FilePatch& patch = m.patches[0];
  EXPECT_EQ(patch.base, sha256_hex(v1));
  EXPECT_EQ(patch.target, sha256_hex(v2));
  EXPECT_LT(patch.size, 5000u);

  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"--events", "check", "update", "check"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The check tells the page what will travel: the patch, not the file.
  EXPECT_NE(r.out.find(R"("neededBytes":)" + std::to_string(v2.size()) + R"(,"downloadBytes":)" +
                       std::to_string(patch.size)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(server.objects_requested(before),
            (std::map<std::string, int>{{served(patch.sha256), 1}}));
  EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
  EXPECT_NE(r.out.find(R"("installedVersion":"2")"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("update-fallback"), std::string::npos) << r.err;
  // Progress counted the file's bytes as they were made.
  EXPECT_NE(r.err.find(R"("doneBytes":)" + std::to_string(v2.size()) + R"(,"totalBytes":)" +
                       std::to_string(v2.size())),
            std::string::npos);
}

// Every way a patch can fail ends with the file built from its chunks, and
// the event says why.
TEST_F(PatchEndToEnd, AFailingPatchFallsBackToChunks) {
  publish_both({"--chunks"});
  const std::string good =
      read_file(www() / "windows/files" / object_path(live().patches[0].sha256));
  const std::string v1_digest = sha256_hex(v1);
  const struct {
    const char* name;
    std::string bytes;  // declared as the patch; empty: the publisher's, served damaged
    std::string base;
    std::string reason;
  } cases[] = {
      {"a patch that decodes past the file's size", make_patch(v1, v2 + "and more"), v1_digest,
       "corrupt: patch of data/world.pak does not apply: decodes past " +
           std::to_string(v2.size()) + " bytes"},
      {"a truncated patch", good.substr(0, good.size() / 2), v1_digest,
       "corrupt: patch of data/world.pak does not apply: truncated"},
      // Made from another content of the same size that holds the file's
      // bytes elsewhere: applied to release 1's, it makes other bytes.
      {"a patch from another base",
       make_patch(random_bytes(1000, 8) + v2.substr(0, v1.size() - 1000), v2), v1_digest,
       "corrupt: data/world.pak failed verification"},
      {"a damaged object", "", v1_digest, "corrupt: patch of data/world.pak failed verification"},
  };
  const Manifest published = live();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(www() / "windows/manifest.json", *write_manifest(published));
    fs::remove_all(install());
    ASSERT_EQ(testing::run_cli({"check", "update"}, options).status, 0);  // release 2
    write_file(install() / "data/world.pak", v1);  // back to what release 1 installed
    if (c.bytes.empty()) {
      std::string damaged = good;
      damaged[damaged.size() / 2] ^= 0x40;
      server.replace(served(published.patches[0].sha256), damaged);
    } else {
      declare_patch(c.bytes, c.base);
    }
    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"--events", "check", "update", "check"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
    EXPECT_NE(
        r.err.find(R"({"event":"update-fallback","payload":{"path":"data/world.pak","reason":")" +
                   c.reason + "\"}}"),
        std::string::npos)
        << r.err;
    // The patch, then chunks: the whole object never travelled.
    const auto requested = server.objects_requested(before);
    EXPECT_FALSE(requested.contains(served(sha256_hex(v2))));
    EXPECT_GT(requested.size(), 1u);
    EXPECT_EQ(testing::install_problems(install(), true), std::vector<std::string>{});
    server.replace(served(published.patches[0].sha256), good);
  }
}

// Without chunk lists a failed patch leaves the file to its whole object;
// with them, a build that fails too does the same.
TEST_F(PatchEndToEnd, ThenTheWholeObject) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    fs::remove_all(www());
    fs::remove_all(install());
    fs::remove(tmp.path() / "m1.json");
    publish_both(chunked ? std::vector<std::string>{"--chunks", "--no-compress"}
                         : std::vector<std::string>{"--no-compress"});
    const Manifest m = live();
    ASSERT_EQ(m.patches.size(), 1u);
    server.replace(served(m.patches[0].sha256), "not a patch");
    if (chunked) {
      // Every chunk the install lacks is missing on the server too.
      for (std::size_t i = 0; i < m.chunks.size(); ++i) {
        for (const ChunkRef& chunk : m.chunks[i].chunks) {
          server.replace(served(digest_hex(chunk.sha256)), "gone");
        }
      }
    }
    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"--events", "check", "update"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
    const auto requested = server.objects_requested(before);
    EXPECT_EQ(requested.at(served(m.patches[0].sha256)), 3);  // three attempts
    EXPECT_EQ(requested.at(served(sha256_hex(v2))), 1);
    const std::size_t fallbacks = [&] {
      std::size_t n = 0;
      for (std::size_t at = 0; (at = r.err.find("update-fallback", at)) != std::string::npos; ++at)
        ++n;
      return n;
    }();
    EXPECT_EQ(fallbacks, chunked ? 2u : 1u) << r.err;
  }
}

// Another program truncates the installed file once the update has planned
// its patch and mapped it as the base: the patch fails (the launcher lives
// on) and the file lands through its fallback.
TEST_F(PatchEndToEnd, ABaseTruncatedWhileThePatchAppliesFallsBack) {
  publish_both({"--chunks"});
  const Manifest m = live();
  ASSERT_EQ(m.patches.size(), 1u);
  const std::string patch = served(m.patches[0].sha256);
  std::atomic<int> truncated{0};
  // The patch's bytes leave only after the cut, so the decoder meets it.
  server.set_fault([&](const Request& request, Response&) {
    if (request.path != patch) return;
    fs::resize_file(install() / "data/world.pak", 0);
    ++truncated;
  });
  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"--events", "check", "update"}, options);
  server.set_fault(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(truncated, 1);
  EXPECT_NE(r.err.find(R"({"event":"update-fallback","payload":{"path":"data/world.pak","reason":")"
                       R"(disk: data/world.pak changed while it was read"}})"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
  EXPECT_EQ(testing::install_problems(install(), true), std::vector<std::string>{});
  // Nothing of the old file is left to build from: the whole object came.
  EXPECT_EQ(server.objects_requested(before).at(served(sha256_hex(v2))), 1);
}

// The room check counts the patch object beside the new file it makes.
TEST_F(PatchEndToEnd, TheRoomCheckCountsThePatch) {
  publish_both({"--chunks"});
  const Manifest m = live();
  ASSERT_EQ(m.patches.size(), 1u);
  // The new file in whole blocks, the patch, the index of two files and
  // the margin.
  const std::uint64_t needed =
      (v2.size() + 4095) / 4096 * 4096 + m.patches[0].size + 2 * 256 + (1 << 20);
  testing::expect_room_edge(options, needed,
                            [&] { EXPECT_TRUE(read_file(install() / "data/world.pak") == v1); });
  EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
}

// A file whose installed content is not the patch's base is not patched.
TEST_F(PatchEndToEnd, AnInstalledFileOfOtherContentIsNotPatched) {
  publish_both({});
  std::string other = v1;
  other[10] ^= 1;
  write_file(install() / "data/world.pak", other);
  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"check", "update"}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(install() / "data/world.pak") == v2);
  EXPECT_EQ(server.objects_requested(before),
            (std::map<std::string, int>{{served(sha256_hex(v2)), 1}}));
}

}  // namespace
}  // namespace norwen
