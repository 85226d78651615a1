// Delta updates end to end: releases written by norwen-publish, served as a
// static server would, installed and updated through norwenctl; the server's
// log of requests shows what travelled.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>

#include "publish.h"
#include "publish_chunks.h"
#include "publish_cli.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "release/manifest.h"
#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/folder_server.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FolderServer;
using testing::random_bytes;
using testing::read_file;
using testing::sha256_hex;
using testing::write_file;

// The object paths requested since `from`, with the bytes of each.
std::map<std::string, std::uint64_t> objects_requested(testing::LoopbackServer& server,
                                                       std::size_t from, const fs::path& www) {
  // Keyed by path, so repeated requests for one object collapse into one entry. The size is that
  // of the file on disk, not a count of bytes sent.
  std::map<std::string, std::uint64_t> out;
  const auto requests = server.requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string& path = requests[i].path;
    // Leaves out requests for anything but objects, such as the manifest.
    if (!path.starts_with("/launcher/windows/files/")) continue;
    // The server's prefix is dropped to find the file: /launcher/windows/files/ab/... becomes
    // windows/files/ab/... under `www`.
    out[path] = fs::file_size(www / path.substr(std::string("/launcher/").size()));
  }
  return out;
}

// Gives the path as requested from the server: a folder named by the first two digits, then the
// full digest.
std::string object_path(std::string_view sha256) {
  return "/launcher/windows/files/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

// ASSERT macros need a function returning void, so this one records the failure with the program's
// error text and hands back the status for the caller to assert on.
int publish_cli(const std::vector<std::string>& args) {
  const testing::CliRun r = testing::run_publish(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status;
}

// Installs version 1, edits one large file, publishes version 2 with chunks and updates. The
// expected requests are worked out here from the old bytes and the new manifest, then compared
// with the server's log.
TEST(DeltaEndToEnd, OnlyTheChangedChunksTravel) {
  testing::TempDir tmp;
  const fs::path build = tmp.path() / "build";
  const fs::path www = tmp.path() / "www";
  const fs::path install = tmp.path() / "install";
  const std::string old_pak = random_bytes(6 << 20, 21);
  write_file(build / "bin/game", "#!/bin/sh\n");
  write_file(build / "data/world.pak", old_pak);
  write_file(build / "data/other.pak", random_bytes(2 << 20, 22));
  write_file(build / "readme.txt", "version 1");

  // The first release is a plain one: the launcher cuts what it installed.
  ASSERT_EQ(publish_cli({build.string(), www.string(), "--version", "1", "--launch", "bin/game"}),
            0);
  FolderServer server(www);
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.root());
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install.string());
  ASSERT_EQ(testing::run_cli({"check", "update"}).status, 0);

  // The patch: scattered overwrites, an insertion near the start, a tail.
  std::string new_pak = old_pak;
  // The overwrites start at 200, 1100, 2000, 2900, 3800 and 4700 KiB and are 16 KiB long, so all
  // lie inside the 6 MiB file and shift nothing.
  for (int i = 0; i < 6; ++i)
    new_pak.replace((i * 900 + 200) << 10, 16 << 10, random_bytes(16 << 10, 30 + i));
  // Shifts everything after byte 3000 by 100 bytes, so later chunks are found again only if their
  // boundaries follow the content and not the offset.
  new_pak.insert(3000, random_bytes(100, 40));
  new_pak += random_bytes(300 << 10, 41);
  write_file(build / "data/world.pak", new_pak);
  write_file(build / "readme.txt", "version 2");
  const fs::path previous = tmp.path() / "manifest-1.json";
  // Copied first, because the next publish writes its manifest to the same path.
  fs::copy_file(www / "windows/manifest.json", previous);
  // With patches off, chunks are the only kind of delta this release offers.
  ASSERT_EQ(publish_cli({build.string(), www.string(), "--version", "2", "--launch", "bin/game",
                         "--chunks", "--no-patches", "--previous", previous.string()}),
            0);

  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"check", "update", "check"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"("installedVersion":"2")"), std::string::npos) << r.out;
  EXPECT_TRUE(read_file(install / "data/world.pak") == new_pak);
  EXPECT_EQ(read_file(install / "readme.txt"), "version 2");

  // What should travel: the new list's chunks that the installed file does
  // not hold, and the small file that changed, nothing else.
  const auto manifest = read_manifest(read_file(www / "windows/manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(manifest->chunker);
  // Cuts the old file with the parameters the new manifest names; other parameters would give
  // other boundaries and hardly any digests in common.
  const ChunkerParams params = *supported_chunker(*manifest->chunker);
  std::set<Sha256Bytes> installed;
  std::size_t at = 0;
  // The sizes come in file order, so a running offset turns them into the chunks' positions.
  for (const std::size_t n : chunk_sizes(
           params,
           std::span(reinterpret_cast<const unsigned char*>(old_pak.data()), old_pak.size()))) {
    installed.insert(*parse_digest_hex(sha256_hex(old_pak.substr(at, n))));
    at += n;
  }
  std::map<std::string, std::uint64_t> expected = {{object_path(sha256_hex("version 2")), 9}};
  std::uint64_t chunk_bytes = 0;
  for (std::size_t i = 0; i < manifest->chunks.size(); ++i) {
    const FileChunks list = manifest->chunks[i];
    if (manifest->files[list.file].path != "data/world.pak") continue;
    for (const ChunkRef& chunk : list.chunks) {
      if (installed.contains(chunk.sha256)) continue;
      // A chunk that occurs twice in the list is fetched once, so only a first insertion adds to
      // the total.
      if (expected.emplace(object_path(digest_hex(chunk.sha256)), chunk.size).second) {
        chunk_bytes += chunk.size;
      }
    }
  }
  // Equality works both ways: a missing chunk fails the test, and so does a needless request.
  EXPECT_EQ(objects_requested(server.server(), before, www), expected);
  // Far less than the file: the chunks around seven small edits.
  EXPECT_LT(chunk_bytes, new_pak.size() / 3);
}

// Two equal 3 MiB files and one a single byte short of 1 MiB show which files get chunk lists, and
// that equal chunks share one object. A second release then shows that stored objects are not
// written again.
TEST(PublishChunks, ChunksOnlyLargeFilesAndStoresEachChunkOnce) {
  testing::TempDir tmp;
  const fs::path build = tmp.path() / "build";
  const fs::path www = tmp.path() / "www";
  const std::string big = random_bytes(3 << 20, 50);
  write_file(build / "bin/game", "g");
  write_file(build / "data/a.pak", big);
  write_file(build / "data/b.pak", big);  // same bytes: the same chunks
  write_file(build / "data/small.pak", random_bytes((1 << 20) - 1, 51));

  publish::PublishOptions options;
  options.build_dir = build;
  options.out_dir = www;
  options.version = "1";
  options.launch = "bin/game";
  options.chunks = true;
  options.packs.enabled = false;  // one object per content and chunk, as counted below
  const auto summary = publish::publish(options);
  ASSERT_TRUE(summary) << summary.error().text();

  const auto manifest = read_manifest(read_file(www / "windows/manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(validate_manifest(*manifest));
  EXPECT_EQ(manifest->chunker, chunker_spec(kDefaultChunkerParams));
  std::set<std::string> chunked;
  std::size_t chunk_objects = 0;
  for (std::size_t i = 0; i < manifest->chunks.size(); ++i) {
    const FileChunks list = manifest->chunks[i];
    chunked.insert(std::string(manifest->files[list.file].path));
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : list.chunks) {
      const std::string hex = digest_hex(chunk.sha256);
      const fs::path object = www / "windows/files" / hex.substr(0, 2) / hex;
      ASSERT_TRUE(fs::exists(object)) << object;
      // Both chunked files hold the bytes of `big`, so it can serve as the reference for either;
      // the offset starts again at zero for each file.
      EXPECT_TRUE(read_file(object) == big.substr(offset, chunk.size));
      offset += chunk.size;
      ++chunk_objects;
    }
  }
  EXPECT_EQ(chunked, (std::set<std::string>{"data/a.pak", "data/b.pak"}));
  // Whole files as ever; the two big files' chunks once.
  for (const ManifestFileView file : manifest->files) {
    const std::string hex(file.sha256);
    EXPECT_TRUE(fs::exists(www / "windows/files" / hex.substr(0, 2) / hex)) << file.path;
  }
  // Three whole contents: the program, the big one and the small one. The loop counted every chunk
  // under both files, hence the half.
  EXPECT_EQ(summary->new_objects, 3 + chunk_objects / 2);
  // The program's one byte makes up for the byte the small file lacks: 2 * 3 MiB + 1 MiB =
  // 7340032.
  EXPECT_EQ(summary->bytes, 2 * big.size() + (1 << 20));

  // A later release writes only what is new.
  std::string changed = big;
  // Same length, 1000 bytes changed in the middle. The other big file keeps the old content.
  changed.replace(1 << 20, 1000, random_bytes(1000, 52));
  write_file(build / "data/a.pak", changed);
  options.version = "2";
  const auto again = publish::publish(options);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_GE(again->new_objects, 2u);  // the whole file and its changed chunk
  // The whole file and at most three chunks, since an edit can also move a boundary near it. The
  // byte limit below allows for the same three chunks at their largest size.
  EXPECT_LE(again->new_objects, 4u);
  EXPECT_LT(again->upload_bytes, big.size() + 3 * kDefaultChunkerParams.max);
}

// The hook rewrites the file after it was hashed, with different bytes of the same length, so the
// size alone cannot give the change away. No manifest may be left that names the stale digest.
TEST(PublishChunks, AFileChangedMidwayIsRefused) {
  testing::TempDir tmp;
  const fs::path build = tmp.path() / "build";
  write_file(build / "bin/game", "g");
  write_file(build / "data/a.pak", random_bytes(2 << 20, 60));
  publish::PublishOptions options;
  options.build_dir = build;
  options.out_dir = tmp.path() / "www";
  options.version = "1";
  options.launch = "bin/game";
  options.chunks = true;
  options.after_hashing = [&] { write_file(build / "data/a.pak", random_bytes(2 << 20, 61)); };
  const auto summary = publish::publish(options);
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().text(),
            "disk: cannot publish \"data/a.pak\": the file changed while it was being published");
  EXPECT_FALSE(fs::exists(tmp.path() / "www/windows/manifest.json"));
}

TEST(PublishChunks, ChunkSizesOption) {
  // Three whole numbers are required, with no spaces. Accepted sizes include a largest one just
  // above the middle one, as in 64,128,129; an empty optional means the text is refused.
  const struct Case {
    const char* text;
    std::optional<ChunkerParams> sizes;
  } cases[] = {
      {"8192,32768,131072", kDefaultChunkerParams},
      {"16384,65536,262144", ChunkerParams{16384, 65536, 262144}},
      {"64,128,129", ChunkerParams{64, 128, 129}},
      {"16384,60000,262144", std::nullopt},  // not a power of two
      {"16384,65536", std::nullopt},
      {"16384,65536,262144,1", std::nullopt},
      {"16384, 65536,262144", std::nullopt},
      {"a,b,c", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(publish::parse_chunk_sizes(c.text), c.sizes);
  }
  // The sizes themselves are valid here, so the refusal can only be about the absent --chunks.
  const testing::CliRun r = testing::run_publish(
      {"b", "o", "--version", "1", "--launch", "g", "--chunk-sizes", "16384,65536,262144"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--chunk-sizes needs --chunks"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace norwen
