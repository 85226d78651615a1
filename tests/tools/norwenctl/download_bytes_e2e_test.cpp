// The download size a check answers, against what the update that follows
// it fetched: releases written by norwen-publish with compressed forms and
// chunk lists, served as a static server would, installed and updated
// through norwenctl; the server's log of requests shows what travelled.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/folder_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FolderServer;
using testing::random_bytes;
using testing::read_file;
using testing::write_file;

std::string text_of(std::size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "tile " + std::to_string((s.size() + seed) % 7919) + " stone; ";
  s.resize(n);
  return s;
}

class DownloadBytes : public ::testing::Test {
 protected:
  DownloadBytes()
      : server(www()),
        root_env("NORWEN_MANIFEST_ROOT", server.root()),
        dir_env("NORWEN_INSTALL_DIR", install().string()) {}

  fs::path build() const { return tmp.path() / "build"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path install() const { return tmp.path() / "install"; }

  void publish(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {build().string(), www().string(), "--version",
                                     version,          "--launch",     "bin/game",
                                     "--chunks",       "--zstd-level", "3"};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::CliRun r = testing::run_publish(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  struct Outcome {
    json status;               // the check's answer
    std::uint64_t served = 0;  // body bytes of every object the update asked for
    std::size_t forms = 0;     // of which compressed forms
  };

  // check, then update, in one norwenctl run. The server answers each
  // object with its whole file, so its log tells the bytes sent.
  Outcome check_and_update() {
    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"check", "update"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Outcome out;
    std::istringstream lines(r.out);
    std::string first;
    std::getline(lines, first);
    out.status = json::parse(first)["value"];
    const auto requests = server.server().requests();
    std::size_t manifests = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      const std::string& path = requests[i].path;
      if (!path.starts_with("/launcher/windows/files/")) {
        ++manifests;
        continue;
      }
      out.served += fs::file_size(www() / path.substr(std::string("/launcher/").size()));
      if (path.ends_with(".zst")) ++out.forms;
    }
    EXPECT_EQ(manifests, 1u);  // the check's; the update fetches objects only
    return out;
  }

  testing::TempDir tmp;
  FolderServer server;
  testing::ScopedEnv root_env;
  testing::ScopedEnv dir_env;
};

TEST_F(DownloadBytes, TheCheckAnswersWhatTheUpdateThenFetches) {
  const std::string map = text_of(3 << 20, 0);
  std::string noise = random_bytes(4 << 20, 71);
  write_file(build() / "bin/game", "#!/bin/sh\n");
  write_file(build() / "data/map.txt", map);
  write_file(build() / "data/noise.bin", noise);
  write_file(build() / "readme.txt", "version 1");
  publish("1");

  // A fresh install: the text travels compressed, the noise raw.
  const Outcome fresh = check_and_update();
  EXPECT_EQ(fresh.status["neededBytes"], 10 + map.size() + noise.size() + 9);
  EXPECT_EQ(fresh.status["downloadBytes"], fresh.served);
  EXPECT_EQ(fresh.forms, 1u);
  EXPECT_LT(fresh.served, noise.size() + map.size() / 4);

  // An update: a few edits of the noise are built from chunks of the
  // installed file, the changed text travels compressed, the readme raw.
  for (int i = 0; i < 3; ++i)
    noise.replace((i * 1300 + 100) << 10, 8 << 10, random_bytes(8 << 10, 80 + i));
  write_file(build() / "data/noise.bin", noise);
  write_file(build() / "data/map.txt", text_of(3 << 20, 5));
  write_file(build() / "readme.txt", "version 2");
  publish("2");
  const Outcome update = check_and_update();
  EXPECT_EQ(update.status["neededBytes"], (3u << 20) + noise.size() + 9);
  EXPECT_EQ(update.status["downloadBytes"], update.served);
  EXPECT_LT(update.served, noise.size() / 2);
  EXPECT_TRUE(read_file(install() / "data/noise.bin") == noise);

  // Nothing left: both sizes are 0.
  const testing::CliRun again = testing::run_cli({"check"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find(R"("neededBytes":0,"downloadBytes":0,)"), std::string::npos)
      << again.out;
}

// A release that moves a file, and one that holds an empty file: neither
// is asked of the server. The moved file is copied from its old path, which
// the release then deletes.
TEST_F(DownloadBytes, AMovedFileAndAnEmptyFileTravelNot) {
  const std::string noise = random_bytes(3 << 20, 90);
  write_file(build() / "bin/game", "#!/bin/sh\n");
  write_file(build() / "data/noise.bin", noise);
  write_file(build() / "data/empty.txt", "");
  publish("1");
  const Outcome fresh = check_and_update();
  EXPECT_EQ(fresh.status["neededBytes"], 10 + noise.size());
  EXPECT_EQ(fresh.status["downloadBytes"], fresh.served);
  EXPECT_EQ(read_file(install() / "data/empty.txt"), "");
  const std::string empty_object = "/launcher/windows/files/e3/" + testing::sha256_hex("");
  for (const auto& request : server.server().requests()) EXPECT_NE(request.path, empty_object);

  // The index trusts an entry only when its file was written before the
  // index was: an older time, and a check that records it again.
  fs::last_write_time(install() / "data/noise.bin",
                      fs::last_write_time(install() / "data/noise.bin") - std::chrono::hours(1));
  ASSERT_EQ(testing::run_cli({"check"}).status, 0);

  fs::copy_file(www() / "windows/manifest.json", tmp.path() / "v1.json");
  fs::create_directories(build() / "data/moved");
  fs::rename(build() / "data/noise.bin", build() / "data/moved/noise.bin");
  publish("2", {"--previous", (tmp.path() / "v1.json").string()});
  const Outcome moved = check_and_update();
  EXPECT_EQ(moved.status["neededBytes"], noise.size());
  EXPECT_EQ(moved.status["downloadBytes"], 0);
  EXPECT_EQ(moved.served, 0u);
  EXPECT_TRUE(read_file(install() / "data/moved/noise.bin") == noise);
  EXPECT_FALSE(fs::exists(install() / "data/noise.bin"));
  const testing::CliRun again = testing::run_cli({"check"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find(R"("neededBytes":0,"downloadBytes":0,)"), std::string::npos)
      << again.out;
}

}  // namespace
}  // namespace norwen
