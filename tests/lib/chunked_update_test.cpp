// Updates that build large files from the chunks already installed, against
// a loopback server: what travels, what lands, and each way back to the
// whole-file download.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <thread>

#include "lib/http_client.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "support/delta_support.h"
#include "update_fixture.h"
#include "updater/local_index.h"
#include "updater/update_run.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using testing::content_path;
using testing::LoopbackServer;
using testing::random_bytes;
using testing::read_file;
using testing::Response;
using testing::sha256_hex;
using testing::write_file;
namespace fs = std::filesystem;

const ChunkerParams kParams{4096, 16384, 65536};

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The chunks of `content` as the publisher lists them, with their bytes.
std::vector<std::pair<ChunkRef, std::string>> cut(const std::string& content) {
  std::vector<std::pair<ChunkRef, std::string>> out;
  std::size_t at = 0;
  for (const std::size_t n : chunk_sizes(kParams, bytes_of(content))) {
    std::string bytes = content.substr(at, n);
    out.push_back({ChunkRef{*parse_digest_hex(sha256_hex(bytes)), n}, std::move(bytes)});
    at += n;
  }
  return out;
}

class ChunkedUpdateTest : public ::testing::Test {
 protected:
  ChunkedUpdateTest() {
    options_.retry_wait_unit = 10ms;
    options_.download_read_timeout = 2s;
    manifest_.format = 1;
    manifest_.launch = "bin/game";
    manifest_.version = "2";
    manifest_.chunker = chunker_spec(kParams);
    server_.on_other([this](const testing::Request& r) { return answer(r); });
  }

  // Publishes `content` at `path`: the whole object, and, when `chunks` is
  // given, that list (its chunks served too).
  void publish(const std::string& path, const std::string& content,
               std::optional<std::vector<std::pair<ChunkRef, std::string>>> chunks = {}) {
    {
      std::lock_guard lock(mutex_);
      objects_[content_path(sha256_hex(content))] = content;
      if (chunks) {
        for (const auto& [ref, bytes] : *chunks)
          objects_[content_path(digest_hex(ref.sha256))] = bytes;
      }
    }
    const std::size_t index = manifest_.files.size();
    manifest_.files.push_back(ManifestFile{path, content.size(), sha256_hex(content)});
    pending_.push_back(ManifestFile{path, content.size(), sha256_hex(content)});
    if (chunks) {
      lists_.begin(index);
      for (const auto& [ref, bytes] : *chunks) lists_.add(ref);
      lists_.end();
    }
  }

  Status run() {
    manifest_.chunks = lists_.finish();
    EXPECT_TRUE(validate_manifest(manifest_)) << validate_manifest(manifest_).error().text();
    std::uint64_t bytes = 0;
    for (const auto& f : pending_) bytes += f.size;
    return run_update(UpdateRun{
        .app = app_,
        .install_dir = dir_.path(),
        .manifest = manifest_,
        .pending = pending_,
        .pending_bytes = bytes,
        .file_address = [this](std::string_view sha) -> Result<std::string> {
          return server_.url(content_path(sha));
        },
        .download_transport = download_client(options_)->transport(),
        .options = options_,
        .clock = clock_ != nullptr ? clock_->clock() : steady_clock(),
    });
  }

  Response answer(const testing::Request& request) {
    const int now = ++active_;
    int seen = max_active_;
    while (now > seen && !max_active_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(delay_);
    --active_;
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(request.path);
    Response r = it == objects_.end() ? Response::text(404, "") : Response::text(200, it->second);
    if (fault_) fault_(request, r);
    return r;
  }

  // The objects requested, by server path, with how often.
  std::map<std::string, int> requested() const {
    std::map<std::string, int> out;
    for (const auto& r : server_.requests()) ++out[r.path];
    return out;
  }

  void expect_sane_progress() {
    const auto events = testing::progress_events(app_);
    ASSERT_FALSE(events.empty());
    const std::uint64_t total = events.front()["totalBytes"];
    for (const auto& e : events) {
      EXPECT_LE(e["doneBytes"].get<std::uint64_t>(), total);
      EXPECT_EQ(e["totalBytes"], total);
    }
    EXPECT_EQ(events.back()["doneBytes"], total);
    EXPECT_EQ(events.back()["filesDone"], events.back()["filesTotal"]);
  }

  // Starts the next case of a table afresh: no files listed, no events.
  void reset() {
    manifest_.files.clear();
    pending_.clear();
    lists_ = ChunkLists::Builder{};
    app_.clear();
  }

  void expect_no_part_files() {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      EXPECT_FALSE(e.path().string().ends_with(".norwen-part")) << e.path();
    }
  }

  LoopbackServer server_;
  testing::TempDir dir_;
  testing::FakeApp app_;
  EngineOptions options_;
  Manifest manifest_;
  std::vector<ManifestFile> pending_;
  ChunkLists::Builder lists_;
  std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::function<void(const testing::Request&, Response&)> fault_;
  std::chrono::milliseconds delay_{0};
  std::atomic<int> active_{0};
  std::atomic<int> max_active_{0};
  const testing::FakeClock* clock_ = nullptr;  // the real clock when none
};

// The old file, and the new one: scattered overwrites, an insertion near the
// start (everything after it shifts) and an appended tail.
struct Versions {
  std::string old_content = random_bytes(3 << 20, 77);
  std::string new_content = [this] {
    std::string s = old_content;
    for (int i = 0; i < 4; ++i)
      s.replace((i * 700 + 300) << 10, 8 << 10, random_bytes(8 << 10, 100 + i));
    s.insert(5000, random_bytes(100, 9));
    return s + random_bytes(200 << 10, 10);
  }();
};

TEST_F(ChunkedUpdateTest, BuildsFromTheInstalledFileAndFetchesOnlyTheMissingChunks) {
  const Versions v;
  write_file(dir_.path() / "data/world.pak", v.old_content);
  const auto chunks = cut(v.new_content);
  publish("data/world.pak", v.new_content, chunks);
  publish("small.txt", "a small file, downloaded whole");
  delay_ = 20ms;  // so that requests overlap

  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "data/world.pak") == v.new_content);
  EXPECT_EQ(read_file(dir_.path() / "small.txt"), "a small file, downloaded whole");
  expect_no_part_files();

  // Exactly the chunks the old file lacks travelled, each once; never the
  // whole file.
  std::set<Sha256Bytes> old_digests;
  for (const auto& [ref, bytes] : cut(v.old_content)) old_digests.insert(ref.sha256);
  std::map<std::string, int> expected = {
      {content_path(sha256_hex("a small file, downloaded whole")), 1}};
  std::uint64_t fetched = 0;
  for (const auto& [ref, bytes] : chunks) {
    if (old_digests.contains(ref.sha256)) continue;
    if (expected.emplace(content_path(digest_hex(ref.sha256)), 1).second) fetched += ref.size;
  }
  EXPECT_EQ(requested(), expected);
  // 32 KiB overwritten, 100 bytes inserted, 200 KiB appended: what is
  // fetched is that and the chunks around each change.
  EXPECT_LE(fetched, (232u << 10) + 6 * kParams.max);
  EXPECT_LE(max_active_.load(), 8);

  expect_sane_progress();
  const LocalIndex index = read_local_index(dir_.path());
  const IndexEntry* entry = index.find("data/world.pak");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->sha256, sha256_hex(v.new_content));
}

TEST_F(ChunkedUpdateTest, BytesFromTheDiskCountAsTheyAreCopiedAndNeverGoBack) {
  const Versions v;
  write_file(dir_.path() / "big.pak", v.old_content);
  publish("big.pak", v.new_content, cut(v.new_content));
  ASSERT_TRUE(run());
  const auto events = testing::progress_events(app_);
  std::uint64_t last = 0;
  for (const auto& e : events) {
    EXPECT_GE(e["doneBytes"].get<std::uint64_t>(), last);
    last = e["doneBytes"];
  }
  EXPECT_EQ(last, v.new_content.size());
}

TEST_F(ChunkedUpdateTest, AChunkNamedTwiceIsFetchedOnce) {
  const std::string old_content = random_bytes(1 << 20, 5);
  const std::string repeated = random_bytes(40000, 6);
  const std::string new_content = old_content + repeated + repeated;
  auto chunks = cut(old_content);
  const ChunkRef ref{*parse_digest_hex(sha256_hex(repeated)), repeated.size()};
  chunks.push_back({ref, repeated});
  chunks.push_back({ref, repeated});
  write_file(dir_.path() / "a.pak", old_content);
  publish("a.pak", new_content, chunks);

  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "a.pak") == new_content);
  EXPECT_EQ(requested(), (std::map<std::string, int>{{content_path(sha256_hex(repeated)), 1}}));
  expect_sane_progress();
}

TEST_F(ChunkedUpdateTest, NothingToReuseMeansTheWholeFile) {
  const Versions v;
  const struct Case {
    const char* name;
    std::optional<std::string> installed;
  } cases[] = {
      {"no installed file", std::nullopt},
      {"an installed file that shares no chunk", random_bytes(2 << 20, 1234)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "w.pak");
    if (c.installed) write_file(dir_.path() / "w.pak", *c.installed);
    const std::size_t before = server_.request_count();
    reset();
    publish("w.pak", v.new_content, cut(v.new_content));
    ASSERT_TRUE(run());
    EXPECT_TRUE(read_file(dir_.path() / "w.pak") == v.new_content);
    EXPECT_EQ(server_.request_count() - before, 1u);  // the whole object only
  }
}

// Each way the chunked path can fail: the file still arrives, downloaded
// whole, and nothing is left behind.
TEST_F(ChunkedUpdateTest, EveryFailureFallsBackToTheWholeFile) {
  const Versions v;
  const auto chunks = cut(v.new_content);
  std::set<Sha256Bytes> old_digests;
  for (const auto& [ref, bytes] : cut(v.old_content)) old_digests.insert(ref.sha256);
  std::string missing;  // the server path of the last chunk the old file lacks
  for (const auto& [ref, bytes] : chunks) {
    if (!old_digests.contains(ref.sha256)) missing = content_path(digest_hex(ref.sha256));
  }
  const std::string whole = content_path(sha256_hex(v.new_content));

  using Fault = std::function<void(const testing::Request&, Response&)>;
  const struct Case {
    const char* name;
    Fault fault;
    // The list describes other bytes than the manifest's digest.
    bool wrong_list = false;
  } cases[] = {
      {"a chunk answers 404",
       [&](const testing::Request& r, Response& a) {
         if (r.path == missing) a = Response::text(404, "");
       }},
      {"a chunk fails its digest",
       [&](const testing::Request& r, Response& a) {
         if (r.path == missing) a.body[0] ^= 1;
       }},
      {"a chunk is longer than listed",
       [&](const testing::Request& r, Response& a) {
         if (r.path == missing) a.body += "x";
       }},
      {"a chunk is cut short",
       [&](const testing::Request& r, Response& a) {
         if (r.path == missing) a.drop_after_bytes = 100;
       }},
      {"the assembled file fails verification", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    write_file(dir_.path() / "big.pak", v.old_content);
    fault_ = c.fault;
    if (c.wrong_list) {
      // The old file's own chunks, then filler up to the new file's length:
      // the list fits the entry and builds, but not the new file.
      auto other = cut(v.old_content);
      for (std::uint64_t left = v.new_content.size() - v.old_content.size(); left > 0;) {
        const std::string bytes(std::min<std::uint64_t>(left, kParams.max), 'z');
        other.push_back({ChunkRef{*parse_digest_hex(sha256_hex(bytes)), bytes.size()}, bytes});
        left -= bytes.size();
      }
      publish("big.pak", v.new_content, other);
    } else {
      publish("big.pak", v.new_content, chunks);
    }
    const auto before = requested();
    ASSERT_TRUE(run());
    EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.new_content);
    EXPECT_EQ(requested()[whole] - (before.contains(whole) ? before.at(whole) : 0), 1);
    expect_no_part_files();
    expect_sane_progress();
  }
}

// The fallback is the whole-file download with its own attempts, waits and
// errors.
TEST_F(ChunkedUpdateTest, AFailedFallbackEndsAsAWholeDownloadWould) {
  const Versions v;
  write_file(dir_.path() / "big.pak", v.old_content);
  publish("big.pak", v.new_content, cut(v.new_content));
  const std::string whole = content_path(sha256_hex(v.new_content));
  fault_ = [](const testing::Request&, Response& a) { a = Response::text(404, ""); };
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "network: HTTP 404 Not Found for big.pak");
  EXPECT_EQ(requested()[whole], 3);
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.old_content);
  expect_no_part_files();
}

}  // namespace
}  // namespace norwen

namespace norwen {
namespace {

// The server path and list position of the first chunk of `chunks` that
// `old_content` does not hold.
std::pair<std::string, std::size_t> first_missing(
    const std::vector<std::pair<ChunkRef, std::string>>& chunks, const std::string& old_content) {
  std::set<Sha256Bytes> old_digests;
  for (const auto& [ref, bytes] : cut(old_content)) old_digests.insert(ref.sha256);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (!old_digests.contains(chunks[i].first.sha256)) {
      return {content_path(digest_hex(chunks[i].first.sha256)), i};
    }
  }
  return {"", 0};
}

std::vector<nlohmann::json> fallback_events(testing::FakeApp& app) {
  std::vector<nlohmann::json> out;
  for (const auto& [event, payload] : app.events()) {
    if (event == "update-fallback") out.push_back(nlohmann::json::parse(payload));
  }
  return out;
}

TEST_F(ChunkedUpdateTest, AChunkThatFailsOnceIsRetriedNotTheWholeFile) {
  const Versions v;
  write_file(dir_.path() / "big.pak", v.old_content);
  const auto chunks = cut(v.new_content);
  publish("big.pak", v.new_content, chunks);
  const auto [missing, index] = first_missing(chunks, v.old_content);
  std::atomic<int> failures{0};
  fault_ = [&, missing = missing](const testing::Request& r, Response& a) {
    if (r.path == missing && failures++ == 0) a = Response::text(503, "");
  };
  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.new_content);
  EXPECT_EQ(requested()[missing], 2);
  EXPECT_FALSE(requested().contains(content_path(sha256_hex(v.new_content))));
  EXPECT_EQ(fallback_events(app_), std::vector<nlohmann::json>{});
  expect_sane_progress();
}

TEST_F(ChunkedUpdateTest, AFallbackSaysWhichChunkFailedAndHow) {
  const Versions v;
  write_file(dir_.path() / "big.pak", v.old_content);
  const auto chunks = cut(v.new_content);
  publish("big.pak", v.new_content, chunks);
  const auto [missing, index] = first_missing(chunks, v.old_content);
  fault_ = [missing = missing](const testing::Request& r, Response& a) {
    if (r.path == missing) a = Response::text(404, "");
  };
  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.new_content);
  EXPECT_EQ(requested()[missing], 3);  // the chunk had its three attempts
  const auto events = fallback_events(app_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["path"], "big.pak");
  EXPECT_EQ(events[0]["reason"],
            "network: HTTP 404 Not Found for chunk " + std::to_string(index) + " of big.pak");
  expect_no_part_files();
}

TEST_F(ChunkedUpdateTest, ALinkAtTheFilesPathIsNoSourceOfChunks) {
  // The link leads outside the install: nothing is read through it, and
  // the verified file takes its place.
  const Versions v;
  testing::TempDir outside;
  write_file(outside.path() / "old.pak", v.old_content);
  fs::create_symlink(outside.path() / "old.pak", dir_.path() / "big.pak");
  publish("big.pak", v.new_content, cut(v.new_content));
  ASSERT_TRUE(run());
  EXPECT_EQ(requested(),
            (std::map<std::string, int>{{content_path(sha256_hex(v.new_content)), 1}}));
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "big.pak"));
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.new_content);
  EXPECT_TRUE(read_file(outside.path() / "old.pak") == v.old_content);
}

TEST_F(ChunkedUpdateTest, AHugeInstalledFileIsCutOnlyAsFarAsReuseCanHelpWithProgress) {
  // The installed version ends in 6 GiB of zeros (sparse, so the disk holds
  // little): cutting all of it for a 3 MiB file would take many seconds.
  // A clock that moves a second per reading lets every report of the cut
  // through, which counts the reads; the engine's read limit runs on it
  // too, so that limit is set far off.
  options_.download_read_timeout = 24h;
  const Versions v;
  write_file(dir_.path() / "big.pak", v.old_content);
  fs::resize_file(dir_.path() / "big.pak", std::uint64_t{6} << 30);
  publish("big.pak", v.new_content, cut(v.new_content));
  const testing::FakeClock clock(1s);
  clock_ = &clock;
  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == v.new_content);
  EXPECT_FALSE(requested().contains(content_path(sha256_hex(v.new_content))));
  // Events for the file before any of its bytes is written are the cut's.
  std::size_t cutting = 0;
  for (const auto& e : testing::progress_events(app_)) {
    if (e["current"] == "big.pak" && e["doneBytes"] == 0) ++cutting;
  }
  EXPECT_GE(cutting, 1u);
  EXPECT_LE(cutting, 16u);  // some MiB read, not thousands
}

}  // namespace
}  // namespace norwen

namespace norwen {
namespace {

// Bytes that compress (four letters) and still cut into many chunks.
std::string compressible(std::size_t size, std::uint64_t seed) {
  std::string s = random_bytes(size, seed);
  for (char& c : s) c = "acgt"[static_cast<unsigned char>(c) & 3];
  return s;
}

class CompressedChunksTest : public ChunkedUpdateTest {
 protected:
  CompressedChunksTest() {
    old_content_ = compressible(3 << 20, 31);
    new_content_ = old_content_;
    for (int i = 0; i < 4; ++i) {
      new_content_.replace((i * 700 + 300) << 10, 8 << 10, compressible(8 << 10, 40 + i));
    }
    new_content_ += compressible(200 << 10, 50);
    chunks_ = cut(new_content_);
    write_file(dir_.path() / "big.pak", old_content_);
    publish("big.pak", new_content_, chunks_);
    // Every chunk gets its form beside its raw object.
    std::vector<std::uint64_t> sizes;
    for (const auto& [ref, bytes] : chunks_) {
      const std::string form = testing::zstd_frame(bytes);
      sizes.push_back(form.size());
      std::lock_guard lock(mutex_);
      objects_[content_path(digest_hex(ref.sha256)) + ".zst"] = form;
    }
    lists_.add_forms(0, sizes);
  }

  std::string old_content_, new_content_;
  std::vector<std::pair<ChunkRef, std::string>> chunks_;
};

TEST_F(CompressedChunksTest, TheMissingChunksTravelCompressedAndDecodeIntoPlace) {
  ASSERT_TRUE(run());
  EXPECT_TRUE(read_file(dir_.path() / "big.pak") == new_content_);
  std::set<Sha256Bytes> old_digests;
  for (const auto& [ref, bytes] : cut(old_content_)) old_digests.insert(ref.sha256);
  std::map<std::string, int> expected;
  for (const auto& [ref, bytes] : chunks_) {
    if (!old_digests.contains(ref.sha256))
      expected[content_path(digest_hex(ref.sha256)) + ".zst"] = 1;
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(requested(), expected);
  EXPECT_EQ(fallback_events(app_), std::vector<nlohmann::json>{});
  expect_sane_progress();
  expect_no_part_files();
}

// A form is bounded by its chunk: one that decodes further, ends inside a
// frame or is no zstd fails as a chunk with wrong bytes does, three times,
// and the file falls back to its whole object.
TEST_F(CompressedChunksTest, AFormThatDoesNotDecodeToItsChunkIsCorrupt) {
  const auto [missing, index] = first_missing(chunks_, old_content_);
  const std::string& chunk = chunks_[index].second;
  const std::string good = testing::zstd_frame(chunk);
  const struct Case {
    const char* name;
    std::string served;  // in place of the form, declared at its own length
  } cases[] = {
      {"decodes one byte past its chunk", testing::zstd_frame(chunk + "x")},
      {"ends inside its frame", good.substr(0, good.size() - 3)},
      {"no zstd at all", std::string(good.size(), 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "big.pak");
    write_file(dir_.path() / "big.pak", old_content_);
    reset();
    publish("big.pak", new_content_, chunks_);
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      sizes.push_back(i == index ? c.served.size() : testing::zstd_frame(chunks_[i].second).size());
    }
    lists_.add_forms(0, sizes);
    {
      std::lock_guard lock(mutex_);
      objects_[missing + ".zst"] = c.served;
    }
    const auto before = requested();
    ASSERT_TRUE(run());
    EXPECT_TRUE(read_file(dir_.path() / "big.pak") == new_content_);
    EXPECT_EQ(requested()[missing + ".zst"] -
                  (before.contains(missing + ".zst") ? before.at(missing + ".zst") : 0),
              3);
    const auto events = fallback_events(app_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["reason"],
              "corrupt: chunk " + std::to_string(index) + " of big.pak failed verification");
    expect_no_part_files();
    expect_sane_progress();
  }
}

}  // namespace
}  // namespace norwen
