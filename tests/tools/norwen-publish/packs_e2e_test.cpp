// Packs and one fetch per content end to end: a release written by
// norwen-publish, served as a static server would, installed and updated
// through norwenctl; the server's log of requests shows what travelled.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "release/manifest.h"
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
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;

std::string tile(int n) {
  std::string s;
  while (s.size() < 3000) s += "tile " + std::to_string(n) + " row " + std::to_string(s.size());
  return s;
}

class PacksEndToEnd : public ::testing::Test {
 protected:
  PacksEndToEnd()
      : music(testing::random_bytes(3 << 19, 5)),
        server(www()),
        root_env("NORWEN_MANIFEST_ROOT", server.root()) {
    options.retry_wait_unit = 5ms;
    write_file(build() / "bin/game", "#!/bin/sh\n");
    for (int i = 0; i < 12; ++i) write_file(build() / ("maps/" + std::to_string(10 + i)), tile(i));
    // The same content at two more paths, and a large one at two paths.
    write_file(build() / "sounds/a.ogg", tile(3));
    write_file(build() / "sounds/b.ogg", tile(3));
    write_file(build() / "music/1.ogg", music);
    write_file(build() / "music/2.ogg", music);
    publish("1");
  }

  void publish(const std::string& version) {
    // Frames of about one file each, so that an update has frames to
    // choose from.
    const testing::CliRun r =
        testing::run_publish({build().string(), www().string(), "--version", version, "--launch",
                              "bin/game", "--zstd-level", "3", "--pack-frame", "2K"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("packed:         1 packs"), std::string::npos) << r.out;
    manifest = *read_manifest(read_file(www() / "windows/manifest.json"));
  }

  // The requests under files/ from number `from` on, by object, with their
  // Range headers.
  std::map<std::string, std::vector<std::string>> objects(std::size_t from) {
    std::map<std::string, std::vector<std::string>> out;
    const auto requests = server.server().requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const std::string prefix = "/launcher/windows/files/";
      if (!requests[i].path.starts_with(prefix)) continue;
      out[requests[i].path.substr(prefix.size())].push_back(
          requests[i].header("Range").value_or(""));
    }
    return out;
  }

  fs::path build() const { return tmp.path() / "build"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path install() const { return tmp.path() / "install"; }

  testing::TempDir tmp;
  const std::string music;  // over the pack size limit: fetched by its own object
  FolderServer server;
  testing::ScopedEnv root_env;
  EngineOptions options;
  Manifest manifest;
};

TEST_F(PacksEndToEnd, AFreshInstallFetchesThePackOnceAndEachContentOnce) {
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install().string());
  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"check", "update", "check"}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"("neededFiles":0)"), std::string::npos) << r.out;
  // Every small file (the launch target and the two of one content among
  // them) comes in one request of the whole pack, the large content at two
  // paths in one request of its object; nothing else travels.
  ASSERT_EQ(manifest.packs.size(), 1u);
  const std::string pack = object_path(digest_hex(manifest.packs[0].sha256));
  EXPECT_EQ(objects(before), (std::map<std::string, std::vector<std::string>>{
                                 {pack, {""}}, {object_path(sha256_hex(music)), {""}}}));
  // The pack holds each content once: 12 tiles and the program.
  EXPECT_EQ(manifest.packs[0].members.size(), 13u);
  EXPECT_EQ(read_file(install() / "sounds/a.ogg"), tile(3));
  EXPECT_EQ(read_file(install() / "sounds/b.ogg"), tile(3));
  EXPECT_TRUE(read_file(install() / "music/1.ogg") == music);
  EXPECT_TRUE(read_file(install() / "music/2.ogg") == music);
  EXPECT_EQ(testing::install_problems(install(), true), std::vector<std::string>{});
}

TEST_F(PacksEndToEnd, AnUpdateOfNeighboursTakesOneRangeAndTheCheckSaysItsSize) {
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install().string());
  ASSERT_EQ(testing::run_cli({"check", "update"}, options).status, 0);
  // Two neighbouring maps change; in path order their frames lie together.
  write_file(build() / "maps/15", tile(105));
  write_file(build() / "maps/16", tile(106));
  publish("2");
  const Pack& pack = manifest.packs[0];
  // The range the launcher asks for: the frames of the two new members.
  std::uint64_t first = 0, end = 0, offset = 0;
  std::size_t member = 0;
  bool seen = false;
  for (const PackFrame& frame : pack.frames) {
    bool wanted = false;
    for (std::size_t m = member; m < member + frame.members; ++m) {
      const std::string h = digest_hex(pack.members[m]);
      wanted = wanted || h == sha256_hex(tile(105)) || h == sha256_hex(tile(106));
    }
    if (wanted && !seen) first = offset;
    if (wanted) end = offset + frame.size, seen = true;
    offset += frame.size;
    member += frame.members;
  }
  ASSERT_TRUE(seen);
  ASSERT_LT(end - first, pack.size);

  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"check", "update", "check"}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"("downloadBytes":)" + std::to_string(end - first)), std::string::npos)
      << r.out;
  EXPECT_EQ(objects(before),
            (std::map<std::string, std::vector<std::string>>{
                {object_path(digest_hex(pack.sha256)),
                 {"bytes=" + std::to_string(first) + "-" + std::to_string(end - 1)}}}));
  EXPECT_EQ(read_file(install() / "maps/15"), tile(105));
  EXPECT_EQ(read_file(install() / "maps/16"), tile(106));
  EXPECT_EQ(testing::install_problems(install(), true), std::vector<std::string>{});
}

}  // namespace
}  // namespace norwen
