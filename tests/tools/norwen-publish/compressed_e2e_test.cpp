// Compressed forms end to end: a release written by norwen-publish, served
// as a static server would, installed through norwenctl; the server's log
// of requests shows what travelled, and a damaged form fails as corrupt
// without anything unverified put in place.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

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

// Text that compresses well. The last piece is cut so that the result is exactly `n` bytes, and a
// shorter text is always a prefix of a longer one.
std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "map tile " + std::to_string(s.size() % 9973) + " grass; ";
  s.resize(n);
  return s;
}

// The path under which the server logs a request for an object, as the expected request maps need
// it.
std::string served(std::string_view relative) {
  return "/launcher/windows/files/" + std::string(relative);
}

// The regular files of the install, by path, outside its bookkeeping folder.
std::map<std::string, std::string> installed_files(const fs::path& install) {
  std::map<std::string, std::string> out;
  // A folder that was never created counts as an empty install.
  if (!fs::exists(install)) return out;
  for (auto it = fs::recursive_directory_iterator(install); it != fs::end(it); ++it) {
    const std::string relative = fs::relative(it->path(), install).generic_string();
    if (relative == ".norwen") {
      // Without this the next step of the iterator would still descend into the folder, because
      // `continue` skips only the entry itself.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[relative] = read_file(it->path());
  }
  return out;
}

// Publishes one release and serves it to each test. The order of the members matters: the paths
// come from `tmp`, the server needs the www folder's path, and the variable needs the server's
// address. They go away in reverse, so the variable is restored before the server stops and the
// folder is removed last.
class CompressedEndToEnd : public ::testing::Test {
 protected:
  CompressedEndToEnd()
      : text(text_of(3 << 20)),
        noise(testing::random_bytes(400'000, 9)),
        server(www()),
        root_env("NORWEN_MANIFEST_ROOT", server.root()) {
    write_file(build() / "bin/game", "#!/bin/sh\n");
    write_file(build() / "data/map.txt", text);
    write_file(build() / "data/noise.bin", noise);
    // Without packs each content is an object of its own, so the tests can count requests by
    // content.
    const testing::CliRun r =
        testing::run_publish({build().string(), www().string(), "--version", "1", "--launch",
                              "bin/game", "--zstd-level", "3", "--no-packs"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Keeps the waits between attempts short; the damaged form below is fetched three times in
    // every case.
    options.retry_wait_unit = 5ms;
  }

  fs::path build() const { return tmp.path() / "build"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path install(const std::string& name) const { return tmp.path() / name; }
  // The name comes from the digest of the uncompressed content, so a damaged form keeps the same
  // path.
  std::string zst_of(const std::string& content) const {
    return served(zstd_object_path(sha256_hex(content)));
  }
  std::string raw_of(const std::string& content) const {
    return served(object_path(sha256_hex(content)));
  }

  testing::TempDir tmp;
  const std::string text;
  const std::string noise;
  FolderServer server;
  testing::ScopedEnv root_env;
  EngineOptions options;
};

TEST_F(CompressedEndToEnd, TheFormTravelsInsteadOfTheRawObject) {
  // The raw objects are published all the same, for launchers without forms.
  for (const std::string* content : {&text, &noise}) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
    EXPECT_TRUE(read_file(www() / ("windows/files/" + object_path(sha256_hex(*content)))) ==
                *content);
  }
  const std::string form =
      read_file(www() / ("windows/files/" + zstd_object_path(sha256_hex(text))));
  EXPECT_LT(form.size(), text.size() / 10);

  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install("install").string());
  // Requests are counted from here on, so the expectation covers this run alone.
  const std::size_t before = server.server().request_count();
  // The first check sees an empty install; only the second, after the update, can report that no
  // files are needed.
  const testing::CliRun r = testing::run_cli({"check", "update", "check"}, options);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(R"("neededFiles":0)"), std::string::npos) << r.out;
  // The text travels as its form. The random bytes and the tiny script, which gain nothing from
  // compression, travel as raw objects, each once.
  const std::map<std::string, int> expected = {
      {zst_of(text), 1}, {raw_of(noise), 1}, {raw_of("#!/bin/sh\n"), 1}};
  EXPECT_EQ(server.objects_requested(before), expected);
  EXPECT_TRUE(installed_files(install("install")) ==
              (std::map<std::string, std::string>{
                  {"bin/game", "#!/bin/sh\n"}, {"data/map.txt", text}, {"data/noise.bin", noise}}));
  EXPECT_EQ(testing::install_problems(install("install"), true), std::vector<std::string>{});
}

// Each case puts other bytes under the form's path and installs into a new folder. The update must
// fail on the one damaged file, yet keep the files that did verify.
TEST_F(CompressedEndToEnd, ADamagedFormFailsAsCorruptAndNothingUnverifiedIsPlaced) {
  const std::string form =
      read_file(www() / ("windows/files/" + zstd_object_path(sha256_hex(text))));
  // One byte longer than `text` and equal to it up to there: 3145729 bytes against 3145728. Its
  // form is valid zstd, so it can be told apart only by the length or digest of the content.
  const std::string other_text = text_of((3 << 20) + 1);
  std::string flipped = form;
  // XOR with a nonzero value changes each of the 16 bytes, while the length of the form stays the
  // same.
  for (std::size_t i = form.size() / 2; i < form.size() / 2 + 16; ++i) flipped[i] ^= 0x5a;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"wrong bytes", flipped},
      {"too long", form + "and more"},
      {"cut short", form.substr(0, form.size() - 5)},
      {"the raw bytes under the form's name", text},
      {"a form of other content",
       [&] {
         // Published as the form of a file one byte longer.
         write_file(build() / "data/map.txt", other_text);
         // Published into a folder of its own, so the release being served is not touched.
         const testing::TempDir other;
         EXPECT_EQ(testing::run_publish({build().string(), other.path().string(), "--version", "1",
                                         "--launch", "bin/game", "--zstd-level", "3", "--no-packs"})
                       .status,
                   0);
         // Puts the build folder back as the fixture left it.
         write_file(build() / "data/map.txt", text);
         return read_file(other.path() /
                          ("windows/files/" + zstd_object_path(sha256_hex(other_text))));
       }()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.replace(zst_of(text), c.bytes);
    // A new folder for every case, so files placed by an earlier case cannot spare this one a
    // request.
    const fs::path folder = install("install" + std::to_string(++n));
    testing::ScopedEnv dir("NORWEN_INSTALL_DIR", folder.string());
    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"check", "update"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find(
            R"({"command":"update","ok":false,"error":"corrupt: data/map.txt failed verification"})"),
        std::string::npos)
        << r.out;
    // Three attempts at the form; the raw object is not asked for.
    const std::map<std::string, int> expected = {
        {zst_of(text), 3}, {raw_of(noise), 1}, {raw_of("#!/bin/sh\n"), 1}};
    EXPECT_EQ(server.objects_requested(before), expected);
    // The files that verified are in place, the other is not, and no
    // temporary is left.
    EXPECT_TRUE(installed_files(folder) ==
                (std::map<std::string, std::string>{{"bin/game", "#!/bin/sh\n"},
                                                    {"data/noise.bin", noise}}));
    EXPECT_EQ(testing::install_problems(folder, true), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace norwen
