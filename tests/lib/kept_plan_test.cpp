// A check then an update of a file built from chunks: the update carries out
// the plan the check made, so the installed file is cut once, and plans
// afresh when the install has changed since the check.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "http_test_util.h"
#include "lib/commands.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "release/manifest_writer.h"
#include "support/delta_support.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Request;
using testing::Response;
using testing::write_file;

constexpr const char* kManifestPath = "/launcher/windows/manifest.json";
const ChunkerParams kParams{4096, 16384, 65536};

std::string object_path(const std::string& sha256) {
  return "/launcher/windows/files/" + sha256.substr(0, 2) + "/" + sha256;
}

class KeptPlanTest : public ::testing::Test {
 public:  // the table's changes reach the fixture through a KeptPlanTest&
  KeptPlanTest() {
    // Version 2 of the file: a few edits of version 1 and a tail.
    new_ = old_;
    for (int i = 0; i < 4; ++i)
      new_.replace(static_cast<std::size_t>(i) * 300'000 + 5000, 3000,
                   testing::random_bytes(3000, 50 + i));
    new_ += testing::random_bytes(20'000, 60);

    Manifest m;
    m.format = 1;
    m.version = "2";
    m.launch = "data/world.pak";
    m.files = {ManifestFile{"data/world.pak", new_.size(), testing::sha256_hex(new_)}};
    m.chunker = chunker_spec(kParams);
    ChunkLists::Builder lists;
    lists.begin(0);
    std::size_t at = 0;
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(new_.data()),
                                               new_.size());
    for (const std::size_t n : chunk_sizes(kParams, bytes)) {
      const std::string chunk = new_.substr(at, n);
      const std::string sha = testing::sha256_hex(chunk);
      lists.add(ChunkRef{*parse_digest_hex(sha), n});
      objects_[object_path(sha)] = chunk;
      at += n;
    }
    lists.end();
    m.chunks = lists.finish();
    objects_[object_path(testing::sha256_hex(new_))] = new_;
    manifest_ = write_manifest(m).value();

    server_.on(kManifestPath, [this](const Request&) {
      std::lock_guard lock(mutex_);
      return manifest_down_ ? Response::text(503, "") : Response::text(200, manifest_);
    });
    server_.on_other([this](const Request& r) {
      const auto it = objects_.find(r.path);
      return it == objects_.end() ? Response::text(404, "") : Response::text(200, it->second);
    });
    options_.test_cut_observer = [this](std::string_view path) {
      std::lock_guard lock(mutex_);
      ++cuts_[std::string(path)];
    };
  }

  Result<std::string> call(Result<std::string> (*command)(CommandContext&)) {
    CommandContext ctx{state_, app_, runtime_, options_};
    return command(ctx);
  }
  int cuts() {
    std::lock_guard lock(mutex_);
    return cuts_["data/world.pak"];
  }
  // Body bytes of the objects asked for since request `from`.
  std::uint64_t fetched_since(std::size_t from) const {
    std::uint64_t bytes = 0;
    const auto requests = server_.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const auto it = objects_.find(requests[i].path);
      if (it != objects_.end()) bytes += it->second.size();
    }
    return bytes;
  }

  testing::TempDir dir_;
  const fs::path install_ = dir_.path() / "client";
  const fs::path file_ = install_ / "data/world.pak";
  const std::string old_ = testing::random_bytes(1200 * 1024, 41);
  std::string new_;
  std::map<std::string, std::string> objects_;  // by server path; fixed once made
  testing::LoopbackServer server_;
  testing::ScopedEnv root_env_{"NORWEN_MANIFEST_ROOT", server_.url("/launcher/")};
  testing::ScopedEnv install_env_{"NORWEN_INSTALL_DIR", install_.string()};
  testing::ScopedEnv no_key_{"NORWEN_RELEASE_KEY", std::nullopt};
  testing::NoProxyEnvironment no_proxies_;
  EngineOptions options_;
  LauncherState state_;
  testing::FakeApp app_;
  Runtime runtime_;

  std::mutex mutex_;
  std::string manifest_;
  bool manifest_down_ = false;
  std::map<std::string, int> cuts_;
};

TEST_F(KeptPlanTest, TheUpdateTakesTheChecksPlanUnlessTheInstallChanged) {
  struct Case {
    const char* name;
    std::function<void(KeptPlanTest&)> between;  // after the check, before the update
    int cuts_by_update;                          // 0: the check's plan was carried out
    bool comes_whole = false;
  };
  const Case cases[] = {
      {"nothing changed", [](KeptPlanTest&) {}, 0},
      {"a check failed since",
       [](KeptPlanTest& t) {
         {
           std::lock_guard lock(t.mutex_);
           t.manifest_down_ = true;
         }
         EXPECT_FALSE(t.call(check_command));
         std::lock_guard lock(t.mutex_);
         t.manifest_down_ = false;
       },
       0},
      // The same file, size and bytes: only its times tell.
      {"written again with the same bytes", [](KeptPlanTest& t) { write_file(t.file_, t.old_); },
       1},
      {"cut short",
       [](KeptPlanTest& t) { write_file(t.file_, t.old_.substr(0, t.old_.size() / 2)); }, 1},
      // Planned again, there is nothing to cut: the file comes whole.
      {"removed", [](KeptPlanTest& t) { fs::remove(t.file_); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    write_file(file_, old_);
    {
      std::lock_guard lock(mutex_);
      cuts_.clear();
    }
    const auto checked = call(check_command);
    ASSERT_TRUE(checked) << checked.error().text();
    const std::uint64_t download_bytes =
        nlohmann::json::parse(*checked)["downloadBytes"].get<std::uint64_t>();
    EXPECT_LT(download_bytes, new_.size() / 2);
    EXPECT_EQ(cuts(), 1);

    c.between(*this);
    app_.clear();
    const std::size_t requests = server_.request_count();
    const auto updated = call(update_command);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_TRUE(read_file(file_) == new_);
    EXPECT_EQ(cuts(), 1 + c.cuts_by_update);
    // A plan that no longer held would have fallen back to the whole file.
    for (const auto& [event, payload] : app_.events()) EXPECT_NE(event, "update-fallback");
    // The check's plan fetches what the check said it would.
    const std::uint64_t fetched = fetched_since(requests);
    if (c.comes_whole) {
      EXPECT_EQ(fetched, new_.size());
    } else if (c.cuts_by_update == 0) {
      EXPECT_EQ(fetched, download_bytes);
    }
  }
}

}  // namespace
}  // namespace norwen
