#include "updater/update_run.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "base/utf8.h"
#include "lib/http_client.h"
#include "support/manual_clock.h"
#include "update_fixture.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

using namespace std::chrono_literals;
using testing::content_path;
using testing::LoopbackServer;
using testing::read_file;
using testing::Response;
using testing::serve;
using testing::sha256_hex;
using testing::write_file;
namespace fs = std::filesystem;

class UpdateRunTest : public ::testing::Test {
 protected:
  UpdateRunTest() {
    options_.retry_wait_unit = 10ms;
    options_.download_read_timeout = 2s;
    manifest_.version = "2.0";
  }

  Status run(std::vector<ManifestFile> pending, const Clock& clock = steady_clock()) {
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
        .clock = clock,
        .hash_block = hash_block_,
    });
  }

  // run() on `clock_`, which moves by `step` whenever the run's loop waits
  // for time alone (its retry pauses): pauses of seconds cost a few
  // milliseconds. No read limit can strike meanwhile.
  Status run_on_manual_clock(std::vector<ManifestFile> pending,
                             Clock::Duration step = std::chrono::milliseconds(100)) {
    options_.download_read_timeout = std::chrono::hours(1);
    std::atomic<bool> done{false};
    std::thread driver([&] { EXPECT_TRUE(clock_.run_until([&] { return done.load(); }, step)); });
    Status s = run(std::move(pending), clock_);
    done = true;
    driver.join();
    return s;
  }

  // No ".norwen-part" file is left anywhere in the install folder.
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
  BlockHasher hash_block_ = feed_digest;
  testing::ManualClock clock_;
};

TEST_F(UpdateRunTest, NothingPendingSendsOneEventDeletesAndWritesTheIndex) {
  write_file(dir_.path() / "old/a.dat", "old");
  write_file(dir_.path() / "keep.dat", "keep");
  fs::create_directories(dir_.path() / "folder");
  manifest_.obsolete = {"old/a.dat", "folder", "missing/nothing", "old"};

  ASSERT_TRUE(run({}));
  EXPECT_EQ(
      app_.payloads(),
      (std::vector<std::string>{
          R"({"phase":"download","doneBytes":0,"totalBytes":0,"filesDone":0,"filesTotal":0,"current":""})"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "old/a.dat"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "old"));  // folders stay
  EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));
  EXPECT_TRUE(fs::exists(dir_.path() / "keep.dat"));
  EXPECT_EQ(read_local_index(dir_.path()).version, "2.0");
}

TEST_F(UpdateRunTest, DownloadsVerifiesAndRecordsEveryFile) {
  const std::string big(300'000, 'b');
  std::vector<ManifestFile> pending = {
      serve(server_, "bin/game", big),
      serve(server_, "data/deep/x.pak", "xx"),
      serve(server_, "empty.txt", ""),
  };
  // An upper-case digest is verified ignoring case and recorded in lower case.
  for (char& c : pending[1].sha256) c = static_cast<char>(std::toupper(c));
  write_file(dir_.path() / "bin/game", "an older client");

  ASSERT_TRUE(run(pending));
  EXPECT_EQ(read_file(dir_.path() / "bin/game"), big);
  EXPECT_EQ(read_file(dir_.path() / "data/deep/x.pak"), "xx");
  EXPECT_EQ(read_file(dir_.path() / "empty.txt"), "");
  expect_no_part_files();

  const LocalIndex index = read_local_index(dir_.path());
  EXPECT_EQ(index.version, "2.0");
  ASSERT_EQ(index.files.size(), 3u);
  const IndexEntry* x = index.find("data/deep/x.pak");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->sha256, sha256_hex("xx"));
  EXPECT_EQ(x->size, 2u);
  EXPECT_EQ(x->mtime, index_mtime(fs::last_write_time(dir_.path() / "data/deep/x.pak")));

  // The first event is forced with an empty "current"; the last one counts
  // everything; doneBytes never runs ahead of the total.
  const auto events = testing::progress_events(app_);
  ASSERT_GE(events.size(), 4u);  // the first, and one forced per file
  EXPECT_EQ(events.front()["current"], "");
  EXPECT_EQ(events.front()["totalBytes"], big.size() + 2);
  EXPECT_EQ(events.back()["filesDone"], 3);
  EXPECT_EQ(events.back()["doneBytes"], big.size() + 2);
  for (const auto& e : events) {
    EXPECT_EQ(e["phase"], "download");
    EXPECT_LE(e["doneBytes"].get<std::uint64_t>(), big.size() + 2);
    EXPECT_EQ(e["filesTotal"], 3);
  }
}

TEST_F(UpdateRunTest, LargeFilesInFlightTogetherKeepTheirOwnBytes) {
  // Eight multi-MiB files at once, and a hasher that takes its time: the
  // writer hashes every block it writes, so it falls behind and the loop must
  // wait for free buffers. Each file must still get exactly its own bytes,
  // including an odd tail that ends in a partly filled buffer. The read limit
  // is the launcher's own, not the fixture's short one: while the loop waits
  // for the writer no transfer reads, and how long that takes depends on the
  // machine (and on a sanitizer's slowdown), not on the server.
  options_.download_read_timeout = EngineOptions{}.download_read_timeout;
  std::vector<ManifestFile> pending;
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    std::string content(3 * 1024 * 1024 + 1000 + i, '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(i);
    for (char& c : content) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    pending.push_back(serve(server_, "pak/" + std::to_string(i), content));
    contents.push_back(std::move(content));
  }

  hash_block_ = [](platform::Sha256& digest, std::string_view block) {
    std::this_thread::sleep_for(1ms);
    feed_digest(digest, block);
  };
  ASSERT_TRUE(run(pending));
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(read_file(dir_.path() / ("pak/" + std::to_string(i))) == contents[i]) << i;
  }
  EXPECT_EQ(read_local_index(dir_.path()).files.size(), 8u);
  expect_no_part_files();
}

TEST_F(UpdateRunTest, AtMostEightInFlightSmallestFirst) {
  // The server holds every request of the first wave until eight are in
  // flight, however slowly they come, and a little longer, so that a ninth
  // the run should not have started would be counted; then it lets them go.
  // The first eight requests are then those the run started first. The
  // launcher's read limit, not the fixture's short one, covers the wait.
  options_.download_read_timeout = EngineOptions{}.download_read_timeout;
  std::mutex m;
  std::condition_variable changed;
  int current = 0, peak = 0;
  bool released = false;
  std::vector<std::uint64_t> order;
  std::vector<ManifestFile> pending;
  for (int i = 20; i > 0; --i) {  // listed largest first
    const std::string content(static_cast<std::size_t>(i), 'a' + static_cast<char>(i % 26));
    const std::string sha = sha256_hex(content);
    server_.on(content_path(sha), [&, content](const testing::Request&) {
      std::unique_lock lock(m);
      peak = std::max(peak, ++current);
      order.push_back(content.size());
      changed.notify_all();
      if (!released) {
        // A run that never starts eight fails here rather than hanging.
        changed.wait_for(lock, 60s, [&] { return released || current >= 8; });
        if (!released) {
          changed.wait_for(lock, 50ms, [&] { return current > 8; });
          released = true;
          changed.notify_all();
        }
      }
      --current;
      return Response::text(200, content);
    });
    pending.push_back({"f" + std::to_string(i), content.size(), sha});
  }
  ASSERT_TRUE(run(pending));
  EXPECT_EQ(peak, 8);
  ASSERT_EQ(order.size(), 20u);
  // The first eight requests are for the eight smallest files.
  std::vector<std::uint64_t> first(order.begin(), order.begin() + 8);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(UpdateRunTest, RetriesWaitForAFreeTurnAmongEight) {
  // Every file fails verification once and arrives on its second attempt.
  // New attempts start as turns free up, between first attempts of others
  // that the server holds a moment each, so that requests overlap: never
  // more than eight at once, and every file lands.
  options_.retry_wait_unit = 1ms;
  std::mutex m;
  int current = 0, peak = 0;
  std::map<std::string, int> served;
  std::vector<ManifestFile> pending;
  for (int i = 0; i < 24; ++i) {
    const std::string content = "file " + std::to_string(i);
    const std::string sha = sha256_hex(content);
    server_.on(content_path(sha), [&, content](const testing::Request&) {
      bool first = false;
      {
        std::lock_guard lock(m);
        peak = std::max(peak, ++current);
        first = served[content]++ == 0;
      }
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock(m);
      --current;
      return Response::text(200, first ? std::string(content.size(), '?') : content);
    });
    pending.push_back({"r/" + std::to_string(i), content.size(), sha});
  }
  ASSERT_TRUE(run(pending));
  EXPECT_LE(peak, 8);
  EXPECT_GE(peak, 2);
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(read_file(dir_.path() / ("r/" + std::to_string(i))), "file " + std::to_string(i));
    EXPECT_EQ(served["file " + std::to_string(i)], 2) << i;
  }
  expect_no_part_files();
}

TEST_F(UpdateRunTest, NotFoundIsRetriedWithGrowingWaitsWhileOthersArrive) {
  // The launcher's own pauses, on a clock the test moves.
  options_.retry_wait_unit = EngineOptions{}.retry_wait_unit;
  std::mutex m;
  std::vector<Clock::TimePoint> arrivals;
  const std::string sha = sha256_hex("missing");
  server_.on(content_path(sha), [&](const testing::Request&) {
    std::lock_guard lock(m);
    arrivals.push_back(clock_.now());
    return Response::text(404, "<html>gone</html>");
  });
  const auto good = serve(server_, "good.dat", "good");

  const auto start = clock_.now();
  const Status s = run_on_manual_clock({{"bin/missing.dat", 7, sha}, good});
  const auto elapsed = clock_.now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: HTTP 404 Not Found for bin/missing.dat");
  EXPECT_EQ(read_file(dir_.path() / "good.dat"), "good");
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 800ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 1600ms);
  EXPECT_GE(elapsed, 4800ms);  // the last wait, 2.4 s, comes after the third attempt
  // A failed run leaves the index alone.
  EXPECT_EQ(read_local_index(dir_.path()).version, "");
  expect_no_part_files();
}

TEST_F(UpdateRunTest, BadBodiesFailVerificationAndAreRetried) {
  struct Case {
    const char* name;
    Response response;
    std::uint64_t manifest_size;
  } cases[] = {
      {"one byte short", Response::text(200, "conten"), 7},
      {"wrong bytes", Response::text(200, "CONTENT"), 7},
      {"longer than the manifest says", Response::text(200, std::string(64 * 1024, 'x')), 7},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sha = sha256_hex("content");
    server_.on(content_path(sha), c.response);
    const std::size_t before = server_.request_count();
    const Status s = run_on_manual_clock({{"dir/file.bin", c.manifest_size, sha}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "corrupt: dir/file.bin failed verification");
    EXPECT_EQ(server_.request_count() - before, 3u);
    EXPECT_FALSE(fs::exists(dir_.path() / "dir/file.bin"));
    expect_no_part_files();
  }
}

TEST_F(UpdateRunTest, AnOverlongBodyIsCutOffEarly) {
  // The server would take about 20 s to send everything.
  Response slow = Response::text(200, std::string(1000 * 1024, 'x'));
  slow.trickle_bytes = 1024;
  slow.trickle_interval = 20ms;
  const std::string sha = sha256_hex("small");
  server_.on(content_path(sha), slow);
  const auto start = std::chrono::steady_clock::now();
  const Status s = run({{"small.txt", 5, sha}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "corrupt: small.txt failed verification");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(UpdateRunTest, ARenameThatFailsIsNotRetried) {
  const auto file = serve(server_, "locked.dat", "new content");
  // A folder with something in it cannot be replaced by a file.
  write_file(dir_.path() / "locked.dat" / "inside", "x");
  const Status s = run({file});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "in_use: locked.dat: Is a directory");
  EXPECT_EQ(server_.request_count(), 1u);
  expect_no_part_files();
}

TEST_F(UpdateRunTest, AFullDiskIsNotRetried) {
  // A file that fits one of the writer's buffers arrives whole at the end of
  // its transfer, a larger one in several; both must report the failed write.
  for (const std::size_t size : {std::size_t{64} * 1024, std::size_t{2} * 1024 * 1024}) {
    SCOPED_TRACE(size);
    const auto file = serve(server_, "big.dat", std::string(size, 'z'));
    const std::size_t before = server_.request_count();
    // A file-size limit makes writes fail the way a full disk does.
    struct rlimit old_limit {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const Status s = run({file});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "disk: File too large");
    EXPECT_EQ(server_.request_count() - before, 1u);
    expect_no_part_files();
  }
}

TEST_F(UpdateRunTest, AHasherThatThrowsEndsTheRunWithAnErrorText) {
  // A file within one of the writer's buffers is hashed after its transfer
  // has ended, a larger one while it still runs; an exception must end
  // either with an error text.
  for (const std::size_t size : {std::size_t{10'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    const auto file = serve(server_, "big.dat", std::string(size, 'h'));
    const std::size_t before = server_.request_count();
    hash_block_ = [](platform::Sha256&, std::string_view) { throw std::bad_alloc(); };
    const Status s = run({file});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "disk: big.dat: std::bad_alloc");
    EXPECT_EQ(server_.request_count() - before, 1u);  // nothing a new attempt would mend
    EXPECT_FALSE(fs::exists(dir_.path() / "big.dat"));
    expect_no_part_files();
  }
}

TEST_F(UpdateRunTest, ProgressKeepsItsPaceWhileALargeFileTrickles) {
  // 640 KiB at 16 KiB per 40 ms: about 1.6 s, far less than one of the
  // writer's 256 KiB buffers per half second.
  const std::string content(640 * 1024, 'q');
  const std::string sha = sha256_hex(content);
  Response trickle = Response::text(200, content);
  trickle.trickle_bytes = 16 * 1024;
  trickle.trickle_interval = 40ms;
  server_.on(content_path(sha), trickle);
  ASSERT_TRUE(run({{"slow.pak", content.size(), sha}}));

  const auto events = testing::progress_events(app_);
  const auto times = app_.event_times();
  ASSERT_EQ(events.size(), times.size());
  // From the first event that counts received data to the last one; the
  // wait for the connection and the head comes before that.
  std::size_t first_data = 0;
  while (first_data < events.size() && events[first_data]["doneBytes"] == 0) ++first_data;
  ASSERT_LT(first_data + 4, events.size());  // 1.6 s of data is more than four events
  for (std::size_t i = first_data + 1; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    EXPECT_LE(times[i] - times[i - 1], 500ms);
    EXPECT_GE(events[i]["doneBytes"], events[i - 1]["doneBytes"]);
  }
  EXPECT_EQ(events.back()["doneBytes"], content.size());
  EXPECT_EQ(events.back()["filesDone"], 1);
}

TEST_F(UpdateRunTest, TheFailureThatEndedFirstIsReported) {
  // Listed (and started) first, but slow to fail.
  Response slow = Response::text(503, "busy");
  slow.delay_before_head = 150ms;
  const std::string slow_sha = sha256_hex("a");
  server_.on(content_path(slow_sha), slow);
  const std::string fast_sha = sha256_hex("bb");
  server_.on(content_path(fast_sha), Response::text(599, "odd"));
  const Status s = run({{"slow.dat", 1, slow_sha}, {"fast.dat", 2, fast_sha}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: HTTP 599 <unknown status code> for fast.dat");
}

TEST_F(UpdateRunTest, TransportFailuresUseTheClientsDescription) {
  Response drop = Response::text(200, std::string(1000, 'd'));
  drop.drop_after_bytes = 100;
  const std::string sha = sha256_hex(std::string(1000, 'd'));
  server_.on(content_path(sha), drop);
  const Status s = run({{"d.bin", 1000, sha}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: request or response body error");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(UpdateRunTest, NoDataForTheReadLimitFails) {
  options_.download_read_timeout = 300ms;
  Response stall = Response::text(200, std::string(100, 's'));
  stall.stall_after_bytes = 10;
  const std::string sha = sha256_hex(std::string(100, 's'));
  server_.on(content_path(sha), stall);
  const Status s = run({{"s.bin", 100, sha}});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network: request or response body error");
}

TEST_F(UpdateRunTest, SlowSteadyDataIsNeverCutOff) {
  // About 1.2 s in all, but never more than 50 ms without data.
  options_.download_read_timeout = 300ms;
  Response trickle = Response::text(200, std::string(24, 't'));
  trickle.trickle_bytes = 1;
  trickle.trickle_interval = 50ms;
  const std::string sha = sha256_hex(std::string(24, 't'));
  server_.on(content_path(sha), trickle);
  ASSERT_TRUE(run({{"t.bin", 24, sha}}));
  EXPECT_EQ(read_file(dir_.path() / "t.bin"), std::string(24, 't'));
}

TEST_F(UpdateRunTest, BytesOfAFailedAttemptAreTakenBack) {
  // A file within one of the writer's buffers and one that spans several.
  for (const std::size_t size : {std::size_t{10'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    const std::size_t dropped_at = size * 2 / 5;
    const std::string content(size, static_cast<char>('a' + size % 26));
    const std::string sha = sha256_hex(content);
    Response broken = Response::text(200, content);
    broken.drop_after_bytes = dropped_at;
    Response second = Response::text(200, content);
    second.trickle_bytes = size / 5;
    second.trickle_interval = 10ms;
    server_.on_sequence(content_path(sha), {broken, second});
    const std::size_t first_event = app_.payloads().size();
    // A clock that jumps a second per reading lets every block report. The
    // download loop and the writer thread both read it, and the engine's
    // read limit runs on it too, so that limit is set far off.
    const testing::FakeClock ticks(1s);
    options_.download_read_timeout = 24h;
    ASSERT_TRUE(run({{"p.bin", size, sha}}, ticks.clock()));

    std::vector<std::uint64_t> done;
    const auto events = testing::progress_events(app_);
    for (std::size_t i = first_event; i < events.size(); ++i)
      done.push_back(events[i]["doneBytes"]);
    // What arrived in the first attempt is taken back, so the count goes down
    // once before it reaches the whole file.
    int drops = 0;
    for (std::size_t i = 1; i < done.size(); ++i) {
      if (done[i] < done[i - 1]) {
        ++drops;
        EXPECT_LE(done[i - 1], dropped_at);
      }
    }
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(done.back(), size);
  }
}

TEST_F(UpdateRunTest, EntriesNamingOneTargetRunOneAfterAnother) {
  std::mutex m;
  int current = 0, peak = 0;
  const std::string content = "same";
  const std::string sha = sha256_hex(content);
  server_.on(content_path(sha), [&](const testing::Request&) {
    {
      std::lock_guard lock(m);
      peak = std::max(peak, ++current);
    }
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(m);
    --current;
    return Response::text(200, content);
  });
  ASSERT_TRUE(run({{"x/y", 4, sha}, {"x//y", 4, sha}, {"x/./y/", 4, sha}}));
  EXPECT_EQ(peak, 1);
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_EQ(read_file(dir_.path() / "x/y"), content);
}

TEST_F(UpdateRunTest, AFileGoneBeforeTheIndexStepGetsNoEntry) {
  // Listed for download and for deletion: fetched, then deleted again.
  const auto file = serve(server_, "both.dat", "both");
  const auto kept = serve(server_, "kept.dat", "kept");
  manifest_.obsolete = {"both.dat"};
  ASSERT_TRUE(run({file, kept}));
  EXPECT_FALSE(fs::exists(dir_.path() / "both.dat"));
  const LocalIndex index = read_local_index(dir_.path());
  EXPECT_EQ(index.find("both.dat"), nullptr);
  EXPECT_NE(index.find("kept.dat"), nullptr);
  EXPECT_EQ(index.version, "2.0");
}

TEST_F(UpdateRunTest, TheIndexVouchesOnlyForFilesAsTheyWereVerified) {
  // A landed file changed in place before the index step (same size, another
  // time) must not be recorded with the changed file's time, or the next
  // check would trust a file that was never verified.
  const auto first = serve(server_, "first.dat", "good");
  const std::string later(10, 'l');
  const std::string sha = sha256_hex(later);
  const fs::path target = dir_.path() / "first.dat";
  server_.on(content_path(sha), [&](const testing::Request&) {
    for (int i = 0; i < 500 && !fs::exists(target); ++i) std::this_thread::sleep_for(10ms);
    write_file(target, "evil");
    fs::last_write_time(target, fs::file_time_type::clock::now() - 100h);
    return Response::text(200, later);
  });
  ASSERT_TRUE(run({first, {"later.dat", later.size(), sha}}));
  ASSERT_EQ(read_file(target), "evil");
  const LocalIndex index = read_local_index(dir_.path());
  const IndexEntry* entry = index.find("first.dat");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->mtime, index_mtime(fs::last_write_time(target)));
}

TEST_F(UpdateRunTest, UnsafePathsFailWithoutTouchingTheDisk) {
  const auto good = serve(server_, "good.dat", "good");
  struct Case {
    std::vector<ManifestFile> pending;
    std::vector<std::string> del;
    const char* error;
  } cases[] = {
      {{{"../escape", 1, sha256_hex("x")}, good}, {}, R"(bad_manifest: invalid path "../escape")"},
      {{good}, {"ok", "/etc/passwd"}, R"(bad_manifest: invalid path "/etc/passwd")"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    manifest_.obsolete = c.del;
    const Status s = run(c.pending);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(read_local_index(dir_.path()).version, "");
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape"));
}

}  // namespace
}  // namespace norwen

namespace norwen {
namespace {

// Links planted in the install folder: wherever a temporary used to be
// written, or a game file is, an update must not write through them, and a
// link where a game file should be is replaced by the verified file.
TEST_F(UpdateRunTest, LinksInTheInstallFolderLeadNoWriteOutside) {
  testing::TempDir outside;
  const fs::path victim = outside.path() / "victim.txt";
  using Plant = std::function<void(const fs::path& at)>;
  const struct Case {
    const char* name;
    const char* at;  // relative to the install folder
    Plant plant;
  } cases[] = {
      {"symbolic link at the file's temporary", "data/a.pak.norwen-part",
       [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"hard link at the file's temporary", "data/a.pak.norwen-part",
       [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
      {"symbolic link at the temporary folder", ".norwen/tmp",
       [&](const fs::path& at) { fs::create_directory_symlink(outside.path(), at); }},
      {"hard link at a temporary", ".norwen/tmp/0.norwen-part",
       [&](const fs::path& at) { fs::create_hard_link(victim, at); }},
      {"symbolic link at the file itself", "data/a.pak",
       [&](const fs::path& at) { fs::create_symlink(victim, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    write_file(victim, "precious");
    const fs::path at = dir_.path() / c.at;
    fs::create_directories(at.parent_path());
    c.plant(at);
    const auto file = serve(server_, "data/a.pak", "new content of the pak");
    ASSERT_TRUE(run({file}));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(dir_.path() / "data/a.pak"), "new content of the pak");
    EXPECT_FALSE(fs::is_symlink(dir_.path() / "data/a.pak"));
    // Nothing new beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    fs::remove(victim);
  }
}

TEST_F(UpdateRunTest, AFileNamedLikeAnotherFilesTemporaryInstallsBoth) {
  // "x.norwen-part" is a file of the release and was the temporary name of
  // "x". Smaller, it is placed first; "x" must then not take it for its own
  // temporary and rename it away.
  const auto part = serve(server_, "data/x.norwen-part", "small");
  const auto x = serve(server_, "data/x", "the larger file x");
  ASSERT_TRUE(run({x, part}));
  EXPECT_EQ(read_file(dir_.path() / "data/x"), "the larger file x");
  ASSERT_TRUE(fs::exists(dir_.path() / "data/x.norwen-part"));
  EXPECT_EQ(read_file(dir_.path() / "data/x.norwen-part"), "small");
}

}  // namespace
}  // namespace norwen
