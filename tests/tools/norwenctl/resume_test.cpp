// Downloads that survive: releases written by norwen-publish (a file fetched
// whole, compressed, or built from chunks), served as a static server
// serves them (entity tags, byte ranges), cut mid-body or with norwenctl
// killed mid-download; the server's log shows that only the rest was asked
// for, and what it answered decides whether the kept bytes are used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "release/install_layout.h"
#include "support/cli_support.h"
#include "support/delta_support.h"
#include "support/folder_server.h"
#include "support/release_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/disk_room.h"
#include "updater/fetch_stage.h"
#include "updater/partial_store.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FolderServer;
using testing::random_bytes;
using testing::read_file;
using testing::Request;
using testing::Response;
using testing::write_file;

constexpr std::string_view kFiles = "/launcher/windows/files/";

enum class Kind { whole, compressed, chunked, patched };

const char* name_of(Kind kind) {
  switch (kind) {
    case Kind::whole:
      return "whole";
    case Kind::compressed:
      return "compressed";
    case Kind::chunked:
      return "chunked";
    case Kind::patched:
      return "patched";
  }
  return "";
}

std::string object_path(std::string_view sha256) {
  return std::string(kFiles) + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

// Half text, half noise: `size` bytes that compress to a little over half,
// whose first half of the compressed stream decodes to more than the whole
// stream's length.
std::string big_content(std::size_t size, std::uint64_t seed) {
  std::string s;
  while (s.size() < size / 2) s += "stone " + std::to_string(s.size() % 7919) + " tile; ";
  s.resize(size / 2);
  return s + random_bytes(size - s.size(), seed);
}

class Resume : public ::testing::Test {
 protected:
  Resume()
      : server(www()),
        root_env("NORWEN_MANIFEST_ROOT", server.root()),
        dir_env("NORWEN_INSTALL_DIR", install().string()) {
    options.retry_wait_unit = 5ms;
    options.download_read_timeout = 5s;
  }

  fs::path build() const { return tmp.path() / "build"; }
  fs::path www() const { return tmp.path() / "www"; }
  fs::path install() const { return tmp.path() / "install"; }

  void publish(const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> args = {build().string(), www().string(), "--version",
                                     version,          "--launch",     "bin/game"};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::CliRun r = testing::run_publish(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A release whose data/big.pak (6 MiB) is fetched as `kind` asks; for a
  // file built from chunks (12 MiB, in chunks of 128 KiB or so, so that the
  // plan finds them cheaper than the whole object), an older version is
  // installed first, whose middle four MiB differ. Sets `big` and, for the kinds that stream one
  // object, `object`; `fetched` is what an uncut update fetches of it.
  void prepare(Kind kind) {
    write_file(build() / "bin/game", "#!/bin/sh\n");
    big = big_content(kind == Kind::chunked || kind == Kind::patched ? 12 << 20 : 6 << 20, 7);
    if (kind == Kind::patched) {
      // The patch from an older version whose middle four MiB differ: as
      // large as they are, as noise does not compress.
      std::string old = big;
      old.replace(4 << 20, 4 << 20, random_bytes(4 << 20, 99));
      write_file(build() / "data/big.pak", old);
      ASSERT_NO_FATAL_FAILURE(publish("1", {"--no-compress"}));
      ASSERT_EQ(testing::run_cli({"check", "update"}, options).status, 0);
      fs::copy_file(www() / "windows/manifest.json", tmp.path() / "v1.json",
                    fs::copy_options::overwrite_existing);
      write_file(build() / "data/big.pak", big);
      ASSERT_NO_FATAL_FAILURE(
          publish("2", {"--no-compress", "--previous", (tmp.path() / "v1.json").string()}));
      const json manifest = json::parse(read_file(www() / "windows/manifest.json"));
      ASSERT_EQ(manifest["patches"].size(), 1u) << manifest.dump();
      object = object_path(manifest["patches"][0]["sha256"].get<std::string>());
      fetched = manifest["patches"][0]["size"].get<std::uint64_t>();
      return;
    }
    if (kind == Kind::chunked) {
      std::string old = big;
      const std::string other = random_bytes(4 << 20, 99);
      old.replace(4 << 20, other.size(), other);
      write_file(build() / "data/big.pak", old);
      ASSERT_NO_FATAL_FAILURE(
          publish("1", {"--no-compress", "--chunks", "--chunk-sizes", "32768,131072,524288"}));
      old_chunks = chunks_of_big();
      ASSERT_EQ(testing::run_cli({"check", "update"}, options).status, 0);
    }
    write_file(build() / "data/big.pak", big);
    const std::vector<std::string> how =
        kind == Kind::whole ? std::vector<std::string>{"--no-compress"}
        : kind == Kind::compressed
            ? std::vector<std::string>{"--zstd-level", "3"}
            : std::vector<std::string>{"--no-compress", "--chunks", "--chunk-sizes",
                                       "32768,131072,524288"};
    ASSERT_NO_FATAL_FAILURE(publish("2", how));
    const std::string sha = testing::sha256_hex(big);
    object.clear();
    if (kind != Kind::chunked) {
      object = object_path(sha) + (kind == Kind::compressed ? ".zst" : "");
      fetched = fs::file_size(www() / object.substr(std::string_view("/launcher/").size()));
      return;
    }
    chunks = chunks_of_big();
    ASSERT_FALSE(chunks.empty());
    fetched = 0;
    std::set<std::string> counted;
    for (const auto& [path, size] : chunks) {
      const bool held = std::find_if(old_chunks.begin(), old_chunks.end(), [&](const auto& c) {
                          return c.first == path;
                        }) != old_chunks.end();
      if (!held && counted.insert(path).second) fetched += size;
    }
  }

  // The published chunk list of data/big.pak: object paths and sizes.
  std::vector<std::pair<std::string, std::uint64_t>> chunks_of_big() const {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    const json manifest = json::parse(read_file(www() / "windows/manifest.json"));
    for (const json& file : manifest["files"]) {
      if (file["path"] != "data/big.pak") continue;
      for (const json& chunk : file["chunks"]) {
        out.push_back({object_path(chunk[1].get<std::string>()), chunk[0].get<std::uint64_t>()});
      }
    }
    return out;
  }

  std::vector<Request> requests_from(std::size_t from) {
    const auto all = server.server().requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  std::vector<Request> object_requests(std::size_t from) {
    std::vector<Request> out;
    for (const Request& r : requests_from(from)) {
      if (r.path == object) out.push_back(r);
    }
    return out;
  }

  void expect_installed() {
    EXPECT_TRUE(read_file(install() / "data/big.pak") == big);
    EXPECT_EQ(testing::install_problems(install(), true), std::vector<std::string>{});
    // Nothing is kept once the file has landed.
    EXPECT_FALSE(fs::exists(install() / ".norwen" / kPartialFolder));
  }

  // The records the partial folder holds, as the next run reads them.
  std::vector<PartialRecord> records() const {
    std::vector<PartialRecord> out;
    auto store = PartialStore::read(install());
    EXPECT_TRUE(store) << store.error().text();
    if (!store) return out;
    for (const auto& [stem, record] : store->records()) out.push_back(record);
    return out;
  }

  // The size of the one data file in the partial folder, or nothing.
  std::optional<std::uint64_t> partial_data_size() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install() / ".norwen" / kPartialFolder, ec)) {
      if (e.path().extension() == ".partial") return fs::file_size(e.path(), ec);
    }
    return std::nullopt;
  }

  // The chunks of the record on disk of the build, as written.
  std::string recorded_chunks() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install() / ".norwen" / kPartialFolder, ec)) {
      if (e.path().extension() != ".record") continue;
      auto record = parse_record(read_file(e.path()));
      if (record && record->kind == PartialKind::build) return record->chunks;
    }
    return {};
  }

  testing::TempDir tmp;
  FolderServer server;
  testing::ScopedEnv root_env;
  testing::ScopedEnv dir_env;
  EngineOptions options;
  std::string big;
  std::string object;
  std::uint64_t fetched = 0;
  std::vector<std::pair<std::string, std::uint64_t>> chunks;  // object path, size
  std::vector<std::pair<std::string, std::uint64_t>> old_chunks;
};

TEST_F(Resume, ACutTransferAsksForTheRest) {
  for (const Kind kind : {Kind::whole, Kind::compressed, Kind::chunked, Kind::patched}) {
    SCOPED_TRACE(name_of(kind));
    fs::remove_all(install());
    fs::remove_all(www());
    ASSERT_NO_FATAL_FAILURE(prepare(kind));
    // The first request of the object, or of the tenth chunk, is cut.
    const std::string cut_path = kind == Kind::chunked ? chunks[10].first : object;
    const std::uint64_t cut_at = kind == Kind::chunked ? chunks[10].second / 2 : fetched * 3 / 5;
    std::atomic<int> seen{0};
    server.set_fault([&](const Request& request, Response& r) {
      if (request.path == cut_path && seen++ == 0) r.drop_after_bytes = cut_at;
    });
    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"check", "update"}, options);
    ASSERT_EQ(r.status, 0) << r.out;
    server.set_fault(nullptr);
    if (kind != Kind::chunked) {
      const auto asked = object_requests(before);
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0].header("Range"), std::nullopt);
      EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(cut_at) + "-");
      EXPECT_TRUE(asked[1].header("If-Range").value_or("").starts_with("\""));
    } else {
      // A chunk is fetched again only when its own transfer was cut.
      std::map<std::string, int> asked = server.objects_requested(before);
      for (const auto& [path, count] : asked) EXPECT_EQ(count, path == cut_path ? 2 : 1) << path;
    }
    expect_installed();
  }
}

// A chunk that runs out of attempts has its file fetched whole; the
// chunks verified in order from the first byte are the object's first
// bytes, so only the rest is asked for, and the file verifies in place.
TEST_F(Resume, AFallbackFromChunksAsksOnlyForTheRest) {
  ASSERT_NO_FATAL_FAILURE(prepare(Kind::chunked));
  // The last chunk the update needs is refused every time.
  std::size_t failing = chunks.size();
  std::uint64_t failing_at = 0, offset = 0;
  std::map<std::uint64_t, std::string> starts;  // chunk offsets, and their objects
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    starts.emplace(offset, chunks[i].first);
    const bool held = std::find_if(old_chunks.begin(), old_chunks.end(), [&](const auto& c) {
                        return c.first == chunks[i].first;
                      }) != old_chunks.end();
    if (!held) {
      failing = i;
      failing_at = offset;
    }
    offset += chunks[i].second;
  }
  ASSERT_LT(failing, chunks.size());
  const std::string refused = chunks[failing].first;
  server.set_fault([&](const Request& request, Response& r) {
    if (request.path == refused) r.status = 503;
  });
  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"--events", "check", "update"}, options);
  server.set_fault(nullptr);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find(kFallbackEvent), std::string::npos) << r.err;

  const std::string whole = object_path(testing::sha256_hex(big));
  std::vector<Request> asked;
  for (const Request& request : requests_from(before)) {
    if (request.path == whole || request.path == whole + ".zst") asked.push_back(request);
  }
  ASSERT_EQ(asked.size(), 1u);
  const std::string range = asked[0].header("Range").value_or("");
  ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range << r.err;
  const std::uint64_t from = std::stoull(range.substr(6));
  // From where a chunk starts, at most the refused one, past what the
  // first missing chunk needed.
  EXPECT_TRUE(starts.contains(from)) << from;
  EXPECT_LE(from, failing_at);
  EXPECT_GT(from, std::uint64_t{4} << 20);
  // No chunk is fetched twice, but the refused one.
  for (const auto& [path, count] : server.objects_requested(before)) {
    if (path != refused && path != whole) {
      EXPECT_EQ(count, 1) << path;
    }
  }
  expect_installed();
}

// What the server answers to the request for the rest decides: the kept
// bytes are used, or dropped and the object fetched from its first byte.
TEST_F(Resume, WhatTheServerSaysOfTheKeptBytes) {
  enum class Then { from_zero_in_one, from_zero_after };
  struct Case {
    const char* name;
    std::function<void(const Request&, Response&)> answer;  // to the request for the rest
    Then then;
  } cases[] = {
      {"200 to the range: the body is the object from its first byte",
       [](const Request&, Response& r) {
         if (r.status != 206) return;
         r = Response::text(200, r.body);  // a stand-in body; replaced below
       },
       Then::from_zero_in_one},
      {"416", [](const Request&, Response& r) { r = Response::text(416, ""); },
       Then::from_zero_after},
      {"206 for another entity tag",
       [](const Request&, Response& r) {
         for (auto& [name, value] : r.headers) {
           if (name == "ETag") value = "\"other\"";
         }
       },
       Then::from_zero_after},
      {"206 for another range",
       [](const Request&, Response& r) {
         for (auto& [name, value] : r.headers) {
           if (name == "Content-Range") value = "bytes 0-9/10";
         }
       },
       Then::from_zero_after},
      {"a changed entity tag: If-Range does not match, the whole object comes",
       [](const Request& request, Response& r) {
         (void)request;
         (void)r;
       },
       Then::from_zero_in_one},
      {"a corrupt byte in the rest: verification fails, the kept bytes go",
       [](const Request&, Response& r) { r.body[r.body.size() / 2] ^= 0x20; },
       Then::from_zero_after},
  };
  for (const Kind kind : {Kind::whole, Kind::compressed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.name);
      fs::remove_all(install());
      fs::remove_all(www());
      ASSERT_NO_FATAL_FAILURE(prepare(kind));
      const std::string whole = read_file(www() / object.substr(std::string("/launcher/").size()));
      const bool changed_tag = std::string_view(c.name).starts_with("a changed");
      std::atomic<int> seen{0};
      server.set_fault([&](const Request& request, Response& r) {
        if (request.path != object) return;
        const int n = seen++;
        if (n == 0) {
          r.drop_after_bytes = fetched / 2;
          return;
        }
        if (n > 1) return;
        if (changed_tag) {
          // The object was published anew under another tag: the same
          // bytes, as content addressing promises.
          r = testing::static_file(whole, "\"new\"")(request);
          return;
        }
        c.answer(request, r);
        if (r.status == 200) r.body = whole;
      });
      const std::size_t before = server.server().request_count();
      const testing::CliRun r = testing::run_cli({"check", "update"}, options);
      server.set_fault(nullptr);
      ASSERT_EQ(r.status, 0) << r.out;
      const auto asked = object_requests(before);
      ASSERT_EQ(asked.size(), c.then == Then::from_zero_in_one ? 2u : 3u);
      EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(fetched / 2) + "-");
      if (asked.size() == 3) {
        EXPECT_EQ(asked[2].header("Range"), std::nullopt);
      }
      expect_installed();
    }
  }
}

// A kill loses nothing that was written: the server stops sending part-way
// (a stream at an odd byte, a build at one chunk), the launcher is killed
// once what arrived is on the disk, a check says only the rest is still to
// fetch, and the next run asks for exactly that: a stream from the byte
// after the last one that arrived, a build for the one chunk that had not.
TEST_F(Resume, AKilledLauncherGoesOnFromWhatItKept) {
  for (const Kind kind : {Kind::whole, Kind::compressed, Kind::chunked, Kind::patched}) {
    SCOPED_TRACE(name_of(kind));
    fs::remove_all(install());
    fs::remove_all(www());
    ASSERT_NO_FATAL_FAILURE(prepare(kind));
    // A stream stops past half, at no buffer's or record's boundary; any
    // later request of it in this run gets nothing.
    const std::uint64_t stop_at = fetched / 2 + 12'345;
    // A build: every chunk it fetches but the one that stops.
    std::string stopped;
    std::set<std::size_t> wanted;  // the chunks the build fetches, by first place in the list
    if (kind == Kind::chunked) {
      std::set<std::string> seen;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::string& path = chunks[i].first;
        const bool held = std::find_if(old_chunks.begin(), old_chunks.end(), [&](const auto& c) {
                            return c.first == path;
                          }) != old_chunks.end();
        if (held || !seen.insert(path).second) continue;
        if (stopped.empty() && wanted.size() == 3) {
          stopped = path;
        } else {
          wanted.insert(i);
        }
      }
      ASSERT_FALSE(stopped.empty());
    }
    std::atomic<int> seen{0};
    server.set_fault([&](const Request& request, Response& r) {
      if (kind == Kind::chunked) {
        if (request.path == stopped) r.stall_after_bytes = r.body.size() / 2;
      } else if (request.path == object) {
        r.stall_after_bytes = seen++ == 0 ? stop_at : 0;
      }
    });
    const testing::Child child = testing::spawn_norwenctl({"check", "update"});
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    const auto all_written = [&] {
      if (kind != Kind::chunked) return partial_data_size() == stop_at;
      const std::string bits = recorded_chunks();
      for (const std::size_t i : wanted) {
        if (!chunk_bit(bits, i)) return false;
      }
      return true;
    };
    bool written = false;
    while (!(written = all_written()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(2ms);
    }
    kill(child.pid, SIGKILL);
    const int status = testing::finish(child).first;
    ASSERT_TRUE(written) << "what arrived did not reach the partial";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the update ended before the kill";
    server.set_fault(nullptr);

    // The folder looks as after any failed run; the kept bytes are in the
    // bookkeeping folder alone.
    EXPECT_EQ(testing::install_problems(install(), false), std::vector<std::string>{});
    const std::vector<PartialRecord> kept = records();
    ASSERT_EQ(kept.size(), 1u);
    const PartialRecord& record = kept[0];
    std::uint64_t build_bytes = 0;  // of the chunks that arrived
    for (const std::size_t i : wanted) build_bytes += chunks[i].second;

    // A check counts what is held as not to travel again.
    const testing::CliRun checked = testing::run_cli({"check"}, options);
    ASSERT_EQ(checked.status, 0) << checked.out;
    const json answer = json::parse(checked.out.substr(0, checked.out.find('\n')))["value"];
    EXPECT_EQ(answer["downloadBytes"], fetched - (kind == Kind::chunked ? build_bytes : stop_at))
        << answer.dump();
    const std::size_t second = server.server().request_count();

    const testing::CliRun r = testing::run_cli({"--events", "check", "update"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The bar goes on from what was kept, of the same total; a patch's
    // bytes are not the file's, which counts only what it makes.
    std::istringstream events(r.err);
    json first;
    for (std::string line; std::getline(events, line) && first.is_null();) {
      const json e = json::parse(line, nullptr, false);
      if (e.is_object() && e["event"] == "update-progress" && e["payload"]["phase"] == "download") {
        first = e["payload"];
      }
    }
    ASSERT_FALSE(first.is_null()) << r.err;
    EXPECT_EQ(first["doneBytes"], kind == Kind::patched ? 0 : record.shown);
    EXPECT_EQ(first["totalBytes"], big.size());

    if (kind != Kind::chunked) {
      EXPECT_EQ(record.kind, PartialKind::stream);
      EXPECT_EQ(record.held, stop_at);
      if (kind == Kind::whole) {
        EXPECT_EQ(record.shown, stop_at);
      }
      const auto asked = object_requests(second);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(stop_at) + "-");
      EXPECT_EQ(asked[0].header("If-Range"), record.validator);
    } else {
      // Only the chunk that had not arrived is asked for.
      EXPECT_EQ(record.kind, PartialKind::build);
      EXPECT_EQ(record.held, build_bytes);
      EXPECT_EQ(first["doneBytes"], build_bytes);
      const std::map<std::string, int> asked = server.objects_requested(second);
      EXPECT_EQ(asked, (std::map<std::string, int>{{stopped, 1}}));
    }
    expect_installed();
  }
}

// A process killed after its stream's last byte was written, before the
// file was placed (or, for a patch, while it was being applied), leaves all
// of the object in the partial: the next run asks for its last byte alone,
// and goes on as after any cut.
TEST_F(Resume, AStreamHeldWholeAsksForItsLastByte) {
  for (const Kind kind : {Kind::whole, Kind::compressed, Kind::patched}) {
    SCOPED_TRACE(name_of(kind));
    fs::remove_all(install());
    fs::remove_all(www());
    ASSERT_NO_FATAL_FAILURE(prepare(kind));
    // Cut at half, then refused until the run gives up: half is kept. A
    // patched file's own object is refused too, so that it does not land
    // by its fallback.
    const std::string own = object_path(testing::sha256_hex(big));
    std::atomic<int> seen{0};
    server.set_fault([&](const Request& request, Response& r) {
      if (request.path == object) r.drop_after_bytes = seen++ == 0 ? fetched / 2 : 0;
      if (kind == Kind::patched && request.path == own) r.status = 503;
    });
    ASSERT_NE(testing::run_cli({"check", "update"}, options).status, 0);
    server.set_fault(nullptr);
    ASSERT_EQ(records().size(), 1u);
    // What the killed process would have gone on to write.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(install() / ".norwen" / kPartialFolder, ec)) {
      if (e.path().extension() == ".partial") {
        write_file(e.path(),
                   read_file(www() / object.substr(std::string_view("/launcher/").size())));
      }
    }
    const std::vector<PartialRecord> kept = records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].held, fetched - 1);

    const std::size_t before = server.server().request_count();
    const testing::CliRun r = testing::run_cli({"check", "update"}, options);
    ASSERT_EQ(r.status, 0) << r.out;
    const auto asked = object_requests(before);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Range"), "bytes=" + std::to_string(fetched - 1) + "-");
    expect_installed();
  }
}

// What partials hold counts in the room check: a whole object's kept bytes
// become the file, a compressed object's wire copy is written besides it.
TEST_F(Resume, TheRoomCheckCountsWhatPartialsHold) {
  for (const Kind kind : {Kind::whole, Kind::compressed}) {
    SCOPED_TRACE(name_of(kind));
    fs::remove_all(install());
    fs::remove_all(www());
    ASSERT_NO_FATAL_FAILURE(prepare(kind));
    // Two answers stop two fifths of the object on, the third before its
    // body: four fifths are kept, and the run fails.
    const std::uint64_t cut = fetched * 2 / 5;
    std::atomic<int> seen{0};
    server.set_fault([&](const Request& request, Response& r) {
      if (request.path == object) r.drop_after_bytes = seen++ < 2 ? cut : 0;
    });
    const testing::CliRun failed = testing::run_cli({"check", "update"}, options);
    ASSERT_NE(failed.status, 0);
    server.set_fault(nullptr);

    const std::vector<PartialRecord> kept = records();
    ASSERT_EQ(kept.size(), 1u);
    const std::uint64_t held = kept[0].held;
    EXPECT_EQ(held, 2 * cut);

    // The small file landed in the failed run; the large one is pending.
    const std::vector<ManifestFile> pending = {
        {"data/big.pak", big.size(), testing::sha256_hex(big)}};
    const std::uint64_t files = bytes_to_write(pending, 2);
    // Room enough only when the partial is counted: less what it holds of
    // the file, plus the rest of the wire copy.
    const std::uint64_t needed = kind == Kind::whole ? files - held : files + (fetched - held);
    // Refused before anything was touched.
    testing::expect_room_edge(options, needed, [&] { EXPECT_EQ(records(), kept); });
    options.test_free_space.reset();
    expect_installed();
  }
}

// A pack's frames decode alone and its members land as they arrive: a cut
// transfer is asked for again from the first frame that holds a member still
// to land.
TEST_F(Resume, ACutPackGoesOnFromItsFirstFrameStillNeeded) {
  write_file(build() / "bin/game", "#!/bin/sh\n");
  std::map<std::string, std::string> files;
  for (int i = 0; i < 16; ++i) {
    files["data/small" + std::to_string(i)] = random_bytes(200'000, 100 + i);
  }
  for (const auto& [path, content] : files) write_file(build() / path, content);
  ASSERT_NO_FATAL_FAILURE(publish("1", {"--zstd-level", "1", "--pack-frame", "200K"}));
  std::string cut_path;
  std::atomic<int> seen{0};
  server.set_fault([&](const Request& request, Response& r) {
    if (!request.path.starts_with(kFiles) || r.body.size() < 1'000'000 || seen++ > 0) return;
    cut_path = request.path;
    r.drop_after_bytes = r.body.size() / 2;
  });
  const std::size_t before = server.server().request_count();
  const testing::CliRun r = testing::run_cli({"check", "update"}, options);
  server.set_fault(nullptr);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_FALSE(cut_path.empty()) << "no pack of 1 MB or more was asked for";
  std::vector<std::uint64_t> starts;
  for (const Request& q : requests_from(before)) {
    if (q.path != cut_path) continue;
    const std::string range = q.header("Range").value_or("bytes=0-");
    starts.push_back(std::stoull(range.substr(6)));
  }
  ASSERT_EQ(starts.size(), 2u);
  // Past what the first attempt brought of frames, yet not past where it
  // was cut (a frame's own bytes come again).
  EXPECT_GT(starts[1], starts[0]);
  for (const auto& [path, content] : files) {
    EXPECT_TRUE(read_file(install() / path) == content) << path;
  }
}

}  // namespace
}  // namespace norwen
