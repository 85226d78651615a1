// norwen-publish: releases it writes install through norwenctl, later
// releases update only what changed, and build folders it cannot publish
// faithfully are refused before anything is written.
#include "publish.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "publish_cli.h"
#include "release/manifest.h"
#include "support/cli_support.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LoopbackServer;
using testing::read_file;
using testing::Response;
using testing::sha256_hex;
using testing::write_file;

using PublishRun = testing::CliRun;

// norwenctl's answer lines, parsed.
std::vector<json> run_ctl(const std::vector<std::string>& commands, int expected_status = 0) {
  // The commands go to one run_cli call, which prints one JSON line per command here: {"check",
  // "update", "check"} gives three lines, so callers index the result by the position of the
  // command.
  const testing::CliRun raw = testing::run_cli(commands);
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The output is
  // still parsed after a wrong status, and a line that is not JSON makes json::parse throw, which
  // fails the test too.
  EXPECT_EQ(raw.status, expected_status) << raw.out << raw.err;
  std::vector<json> lines;
  std::istringstream in(raw.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

// Serves a folder under /launcher/ the way a static web server would.
class FolderServer {
 public:
  // The handler captures this and reads root_ at each request, so the object has to stay where it
  // was built. Reading the disk per request also means that a release published later into the
  // same folder is served without starting a new server.
  explicit FolderServer(fs::path root) : root_(std::move(root)) {
    server_.on_other([this](const testing::Request& request) {
      const std::string prefix = "/launcher/";
      if (!request.path.starts_with(prefix)) return Response::text(404, "not found");
      const fs::path file = root_ / request.path.substr(prefix.size());
      std::error_code ec;
      // The overload with an error code returns false for a missing file instead of throwing, so a
      // wrong path ends as a 404 answer.
      if (!fs::is_regular_file(file, ec)) return Response::text(404, "not found");
      return Response::text(200, read_file(file));
    });
  }

  std::string root_url() const { return server_.url("/launcher/"); }
  // Requests for objects, that is downloads of file contents.
  std::size_t object_requests() const {
    // The count covers every request since the server started, repeated ones included. A test that
    // wants the downloads of one update takes the count before and after it and subtracts.
    std::size_t n = 0;
    for (const testing::Request& r : server_.requests()) {
      // Manifest requests fall outside this prefix and are not counted, so a check that reads only
      // the manifest adds nothing.
      n += r.path.starts_with("/launcher/windows/files/") ? 1 : 0;
    }
    return n;
  }

 private:
  // Declared before server_, so it is destroyed after it: the handler held by the server reads
  // root_ and must not outlive it.
  fs::path root_;
  LoopbackServer server_;
};

// An object's address depends on its content alone: the folder is the first two hex digits of the
// SHA-256 and the file name is all 64. Equal contents therefore share one address, and changed
// content never lands on the old one.
std::string object_of(const fs::path& out, const std::string& content) {
  const std::string sha = sha256_hex(content);
  return (out / "windows/files" / sha.substr(0, 2) / sha).string();
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder. The
// build, output and install folders are only paths inside it; none exists until something is
// written there, which lets tests assert that a refused release left no output folder.
class PublishTest : public ::testing::Test {
 protected:
  fs::path build() const { return tmp_.path() / "build"; }
  fs::path out() const { return tmp_.path() / "out"; }
  fs::path install() const { return tmp_.path() / "install"; }
  fs::path manifest_path() const { return out() / "windows/manifest.json"; }

  // Writing to a path that is already there replaces its content, which the update tests use to
  // turn one release into the next.
  void add(const std::string& path, const std::string& content) {
    write_file(build() / path, content);
  }

  // Seven files of 22, 300000, 0, 300000, 5, 4 and 16 bytes, 600047 in all, but only six different
  // contents. The totals expected by the tests are worked out from these sizes, so changing any
  // content here means working them out again.
  void add_release_one() {
    add("bin/client", "#!/bin/sh\necho client\n");
    add("data/world.pak", std::string(300'000, 'w'));
    // An empty file still has a hash and an object of its own, so it counts as a file and as an
    // object while adding no bytes.
    add("data/empty.bin", "");
    add("data/same-as-world.pak", std::string(300'000, 'w'));
    // A blank in this name and a letter outside ASCII in the next one check that paths survive the
    // manifest, the download and the install unchanged.
    add("docs/read me.txt", "hello");
    add("docs/ol\xc3\xa1.txt", "ol\xc3\xa1");
    add("docs/old.txt", "goes away in 1.1");
  }

  PublishRun publish(const std::string& version, std::vector<std::string> extra = {}) {
    // These count one object per content; packs have tests of their own
    // (packs_e2e_test.cpp).
    std::vector<std::string> args = {build().string(), out().string(), "--version", version,
                                     "--launch",       "bin/client",   "--no-packs"};
    // The extra options go last, after the fixed ones, so they may add options but must not repeat
    // --version, --launch or --no-packs.
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_publish(args);
  }

  // Only parses: the result is empty when the text is not a manifest, and whether its contents
  // obey the rules is asked separately with validate_manifest. It reads the disk at each call, so
  // it shows the latest release published.
  std::optional<Manifest> manifest() const { return read_manifest(read_file(manifest_path())); }

  testing::TempDir tmp_;
};

// Follows one release the whole way: the publisher's printed totals, the manifest, the objects on
// disk, and then an install by norwenctl that is compared with the build folder byte by byte.
TEST_F(PublishTest, AReleaseRoundTripsThroughCheckAndUpdate) {
  add_release_one();
  // The accents are written as JSON escapes here and expected as UTF-8 bytes in the manifest
  // below. The second item leaves out the date and the summary to show what missing members
  // become.
  write_file(
      tmp_.path() / "news.json",
      R"([{"title": "Ol\u00e1, mundo", "date": "14 dez 2026", "summary": "Em portugu\u00eas"},
                 {"title": "Hello", "url": "https://www.norwen.example/news/1"}])");
  // The values of --arg start with dashes on purpose: "--world" must be taken as the value and not
  // as an option of the publisher. In "--arg=--lang=en" only the first equals sign separates, so
  // the value is "--lang=en".
  const PublishRun r =
      publish("1.0", {"--arg", "--world", "--arg", "two words", "--arg=--lang=en", "--news",
                      (tmp_.path() / "news.json").string(), "--status-url",
                      "http://127.0.0.1:9/status.json", "--min-launcher", "0.1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // not a terminal: no bar
  // 22 + 300000 + 0 + 300000 + 5 + 4 + 16 = 600047. This line counts files, so the content that
  // two files share is counted twice.
  EXPECT_NE(r.out.find("files:          7, 600047 bytes"), std::string::npos) << r.out;
  // Two files share one object, which also gets a compressed form of 29
  // bytes; the others are too small to gain from one.
  EXPECT_NE(r.out.find("new objects:    7, 300076 bytes to upload"), std::string::npos) << r.out;
  // The output folder starts out empty, so nothing can be reused; the second file with the same
  // content is not counted as reuse either.
  EXPECT_NE(r.out.find("reused objects: 0"), std::string::npos) << r.out;

  const std::optional<Manifest> m = manifest();
  ASSERT_TRUE(m);
  EXPECT_TRUE(validate_manifest(*m));
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->launch, "bin/client");
  EXPECT_EQ(m->args, (std::vector<std::string>{"--world", "two words", "--lang=en"}));
  EXPECT_EQ(m->status_url, "http://127.0.0.1:9/status.json");
  EXPECT_EQ(m->min_launcher, "0.1.0");
  ASSERT_EQ(m->news.size(), 2u);
  // The fields are title, date, address and summary in that order, and a member the news file
  // leaves out becomes an empty string.
  EXPECT_EQ(m->news[0], (NewsItem{"Ol\xc3\xa1, mundo", "14 dez 2026", "", "Em portugu\xc3\xaas"}));
  EXPECT_EQ(m->news[1], (NewsItem{"Hello", "", "https://www.norwen.example/news/1", ""}));
  std::vector<std::string> paths;
  for (const ManifestFileView f : m->files) {
    paths.emplace_back(f.path);
    // Every object is at its address with its content.
    EXPECT_EQ(sha256_hex(read_file(out() / "windows/files" / f.sha256.substr(0, 2) / f.sha256)),
              f.sha256);
  }
  // Paths are sorted by their bytes, not by the rules of a language: "docs/old.txt" comes before
  // the name with the accent because d is 0x64 and the accented letter starts with 0xc3.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "bin/client", "data/empty.bin", "data/same-as-world.pak", "data/world.pak",
                       "docs/old.txt", "docs/ol\xc3\xa1.txt", "docs/read me.txt"}));
  // No temporary file is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(out())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // Started on the output folder itself, so norwenctl reads exactly what the publisher wrote. The
  // two variables below are what point it at this server and at the test's own install folder, so
  // they have to be set before run_ctl.
  FolderServer server(out());
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.root_url());
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install().string());
  const std::vector<json> lines = run_ctl({"check", "update", "check"});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["value"]["remoteVersion"], "1.0");
  // Counted in files, not objects: the two files that share one object both need to be put in
  // place, so the answer is 7 and not 6.
  EXPECT_EQ(lines[0]["value"]["neededFiles"], 7);
  EXPECT_EQ(lines[0]["value"]["news"][0]["title"], "Ol\xc3\xa1, mundo");
  EXPECT_EQ(lines[1]["ok"], true) << lines[1];
  EXPECT_EQ(lines[2]["value"]["installedVersion"], "1.0");
  // The second check runs after the update and must find nothing left to do, which shows that what
  // was installed matches the manifest.
  EXPECT_EQ(lines[2]["value"]["neededFiles"], 0);
  for (const std::string& path : paths) {
    EXPECT_EQ(read_file(install() / path), read_file(build() / path)) << path;
  }
}

TEST_F(PublishTest, ASecondReleaseUpdatesOnlyWhatChangedAndDeletesWhatWasRemoved) {
  add_release_one();
  ASSERT_EQ(publish("1.0").status, 0);
  const fs::path world_object = object_of(out(), std::string(300'000, 'w'));
  // This holds the permission bits of the object, which are compared after the second release; the
  // inode number is taken from the stat call below.
  const auto world_inode = fs::status(world_object).permissions();
  struct stat before {};
  // Inode and modification time together cover both ways of touching a file: writing a new one and
  // renaming it over the old changes the inode, while rewriting in place keeps the inode but moves
  // the time.
  ASSERT_EQ(::stat(world_object.c_str(), &before), 0);

  FolderServer server(out());
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", server.root_url());
  testing::ScopedEnv dir("NORWEN_INSTALL_DIR", install().string());
  // Installs 1.0 first, so the next update has something to start from. The download count is
  // taken after this, which keeps these downloads out of the difference checked at the end.
  ASSERT_EQ(run_ctl({"check", "update"}).size(), 2u);
  const std::size_t objects_before = server.object_requests();

  // 1.1: one file changed, one added (in a new folder), one removed.
  add("docs/read me.txt", "hello again");
  add("maps/new.map", "a new map");
  fs::remove(build() / "docs/old.txt");
  // The previous manifest is the very file this run replaces, so the publisher has to read it
  // before it writes the new one.
  const PublishRun r = publish("1.1", {"--previous", manifest_path().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // "hello again" has 11 bytes and "a new map" has 9, which makes 20. Neither is counted with a
  // compressed form.
  EXPECT_NE(r.out.find("new objects:    2, 20 bytes to upload"), std::string::npos) << r.out;
  // Reused are the client, the large content, the empty file and the accented text, plus the
  // compressed form of the large one: 4 + 1 = 5.
  EXPECT_NE(r.out.find("reused objects: 5"), std::string::npos) << r.out;  // one compressed
  EXPECT_NE(r.out.find("deleted paths:  1"), std::string::npos) << r.out;
  const std::optional<Manifest> m = manifest();
  ASSERT_TRUE(m);
  // Only the removed path is listed. The changed file keeps its path, so it is replaced on the
  // player's disk and must not be named for deletion.
  EXPECT_EQ(m->obsolete, std::vector<std::string>{"docs/old.txt"});
  // The objects of 1.0 stay, untouched: players still on 1.0 need them.
  struct stat after {};
  ASSERT_EQ(::stat(world_object.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(fs::status(world_object).permissions(), world_inode);
  // The file is gone from the build folder and its path is on the delete list, yet its object
  // stays; the same holds below for the old text of the changed file.
  EXPECT_TRUE(fs::exists(object_of(out(), "goes away in 1.1")));
  EXPECT_TRUE(fs::exists(object_of(out(), "hello")));

  const std::vector<json> lines = run_ctl({"check", "update", "check"});
  ASSERT_EQ(lines.size(), 3u);
  // The first check runs before the update, so it still reports 1.0 as installed and announces the
  // two files and 20 bytes that the update then fetches.
  EXPECT_EQ(lines[0]["value"]["installedVersion"], "1.0");
  EXPECT_EQ(lines[0]["value"]["neededFiles"], 2);
  EXPECT_EQ(lines[0]["value"]["neededBytes"], 20);
  EXPECT_EQ(lines[2]["value"]["installedVersion"], "1.1");
  EXPECT_EQ(lines[2]["value"]["neededFiles"], 0);
  // One download for each of the two new contents. Any more would mean that unchanged files were
  // fetched again.
  EXPECT_EQ(server.object_requests() - objects_before, 2u);
  EXPECT_EQ(read_file(install() / "docs/read me.txt"), "hello again");
  EXPECT_EQ(read_file(install() / "maps/new.map"), "a new map");
  EXPECT_FALSE(fs::exists(install() / "docs/old.txt"));
  EXPECT_EQ(read_file(install() / "data/world.pak"), std::string(300'000, 'w'));
}

TEST_F(PublishTest, TheDeleteListNeverNamesAFileOfTheNewRelease) {
  // Written differently or in another letter case, a previous path that
  // names a file of the new release on the players' disk is not deleted.
  add("bin/client", "c");
  add("data/a.pak", "a");
  Manifest previous;
  previous.format = 1;
  previous.version = "0.9";
  previous.launch = "bin/client";
  // Every entry below carries the same size and hash, so the paths alone decide what reaches the
  // delete list.
  const std::string sha(64, '0');
  previous.files = {{"bin//client", 1, sha},
                    {"Data/A.pak", 1, sha},
                    {"gone/x", 1, sha},
                    {"gone//x", 1, sha},
                    {"a-gone", 1, sha}};
  write_file(tmp_.path() / "previous.json",
             json{{"format", 1},
                  {"version", "0.9"},
                  {"launch", "bin/client"},
                  {"files", json::array({{{"path", "bin//client"}, {"size", 1}, {"sha256", sha}},
                                         {{"path", "Data/A.pak"}, {"size", 1}, {"sha256", sha}},
                                         {{"path", "gone/x"}, {"size", 1}, {"sha256", sha}},
                                         {{"path", "gone//x"}, {"size", 1}, {"sha256", sha}},
                                         {{"path", "a-gone"}, {"size", 1}, {"sha256", sha}}})}}
                 .dump());
  const PublishRun r = publish("1.0", {"--previous", (tmp_.path() / "previous.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // "bin//client" tidies up to "bin/client" and "Data/A.pak" matches "data/a.pak" without regard
  // to case, so both are spared. "gone/x" and "gone//x" become one entry. The result is sorted,
  // which puts "a-gone" first although it came last in the input.
  EXPECT_EQ(manifest()->obsolete, (std::vector<std::string>{"a-gone", "gone/x"}));
}

TEST_F(PublishTest, PublishingTwiceGivesTheSameManifestBytes) {
  add_release_one();
  write_file(tmp_.path() / "news.json", R"([{"title": "T"}])");
  const std::vector<std::string> extra = {"--arg", "x", "--news",
                                          (tmp_.path() / "news.json").string()};
  ASSERT_EQ(publish("1.0", extra).status, 0);
  // Kept as raw bytes and not as a parsed manifest, so a change in member order or spacing would
  // show as well.
  const std::string first = read_file(manifest_path());
  const PublishRun again = publish("1.0", extra);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(manifest_path()), first);
  // Each object is already at its address, so the second run has nothing to add.
  EXPECT_NE(again.out.find("new objects:    0, 0 bytes to upload"), std::string::npos) << again.out;
  // Into a fresh folder, on one thread, from a copy made in another order:
  // the same bytes again.
  const fs::path copy = tmp_.path() / "copy";
  // Another order of creation may give another order when the folder is listed, so the manifest
  // must not depend on it. The build and output paths differ too and must not show up in the
  // bytes.
  for (const char* path : {"docs/read me.txt", "bin/client", "data/world.pak", "docs/old.txt",
                           "data/same-as-world.pak", "data/empty.bin", "docs/ol\xc3\xa1.txt"}) {
    write_file(copy / path, read_file(build() / path));
  }
  std::vector<std::string> args = {
      copy.string(), (tmp_.path() / "out2").string(), "--version", "1.0", "--launch", "bin/client",
      "--no-packs"};
  args.insert(args.end(), extra.begin(), extra.end());
  ASSERT_EQ(testing::run_publish(args).status, 0);
  EXPECT_EQ(read_file(tmp_.path() / "out2/windows/manifest.json"), first);
}

// Any execute bit marks a program; a file that only gains its bit gives a
// new manifest and the same object, so nothing is uploaded again.
TEST_F(PublishTest, ExecutableFilesAreMarkedAndAModeChangeUploadsNothing) {
  add("bin/client", "#!/bin/sh\necho client\n");
  add("bin/helper", "#!/bin/sh\necho helper\n");
  add("lib/tool", "#!/bin/sh\necho tool\n");
  add("data/world.pak", "world");
  // The modes are set explicitly so that the result does not depend on the umask or on how
  // write_file creates files. The first three put the execute bit in different places: for
  // everybody, for the owner alone, and for others alone.
  fs::permissions(build() / "bin/client", fs::perms(0755));
  fs::permissions(build() / "bin/helper", fs::perms(0700));
  fs::permissions(build() / "lib/tool", fs::perms(0641));  // others only
  fs::permissions(build() / "data/world.pak", fs::perms(0644));
  // The lambda returns a value, so it cannot use ASSERT; the check below it guards the loop when
  // there is no manifest. A file that is not a program has no mark at all, which reads back as
  // nullopt and not as false.
  const auto marks = [&] {
    std::vector<std::pair<std::string, std::optional<bool>>> out;
    const std::optional<Manifest> m = manifest();
    EXPECT_TRUE(m && validate_manifest(*m));
    if (m) {
      for (const ManifestFileView f : m->files) out.emplace_back(f.path, f.exec);
    }
    return out;
  };
  using Marks = std::vector<std::pair<std::string, std::optional<bool>>>;

  ASSERT_EQ(publish("1.0").status, 0);
  EXPECT_EQ(marks(), (Marks{{"bin/client", true},
                            {"bin/helper", true},
                            {"data/world.pak", std::nullopt},
                            {"lib/tool", true}}));
  // Looks at the text itself to pin how an entry is written: path, size and hash, then the mark as
  // the last member. The size is 22, ten bytes for the first line and twelve for the second.
  EXPECT_NE(read_file(manifest_path())
                .find(R"("path": "bin/client", "size": 22, "sha256": ")" +
                      sha256_hex("#!/bin/sh\necho client\n") + R"(", "exec": true})"),
            std::string::npos)
      << read_file(manifest_path());

  const std::string first = read_file(manifest_path());
  // One file gains its bit and another loses it, with the contents left alone, so the marks must
  // change in both directions while the hashes stay the same.
  fs::permissions(build() / "data/world.pak", fs::perms(0744));
  fs::permissions(build() / "bin/helper", fs::perms(0600));
  const PublishRun again = publish("1.0");
  ASSERT_EQ(again.status, 0) << again.err;
  // The version is still 1.0, so the difference can come only from the marks.
  EXPECT_NE(read_file(manifest_path()), first);
  EXPECT_EQ(marks(), (Marks{{"bin/client", true},
                            {"bin/helper", std::nullopt},
                            {"data/world.pak", true},
                            {"lib/tool", true}}));
  EXPECT_NE(again.out.find("new objects:    0, 0 bytes to upload"), std::string::npos) << again.out;
}

TEST_F(PublishTest, ObjectsAlreadyThereAreKeptAndAWrongOneIsReported) {
  add("bin/client", "client");
  add("data/a.pak", "aaaa");
  // An object of the right content, placed earlier (say, by another release).
  write_file(object_of(out(), "aaaa"), "aaaa");
  struct stat before {};
  ASSERT_EQ(::stat(object_of(out(), "aaaa").c_str(), &before), 0);
  const PublishRun r = publish("1.0");
  ASSERT_EQ(r.status, 0) << r.err;
  // Only "client" with its 6 bytes is new; the object that was already there is neither counted
  // nor rewritten, as the unchanged inode below confirms.
  EXPECT_NE(r.out.find("new objects:    1, 6 bytes to upload"), std::string::npos) << r.out;
  struct stat after {};
  ASSERT_EQ(::stat(object_of(out(), "aaaa").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // A truncated object (an interrupted copy by other means) is not silently
  // trusted: it is replaced, and named so that it is uploaded again.
  add("data/b.pak", "bbbbbbbb");
  // Three bytes stand at the address of eight, so the file name promises a content that the object
  // does not hold.
  write_file(object_of(out(), "bbbbbbbb"), "bbb");
  const PublishRun bad = publish("1.1");
  // Replacing the object is a warning and not an error: the run still succeeds, and the notice
  // goes to the error stream.
  EXPECT_EQ(bad.status, 0) << bad.err;
  EXPECT_EQ(bad.err, "norwen-publish: warning: the object windows/files/" +
                         sha256_hex("bbbbbbbb").substr(0, 2) + "/" + sha256_hex("bbbbbbbb") +
                         " held other bytes and was replaced; upload it again\n");
  EXPECT_EQ(read_file(object_of(out(), "bbbbbbbb")), "bbbbbbbb");
}

// Calls the library directly, since the change has to happen at one exact moment inside the run.
// Inside the fixture, publish:: still names the namespace, because a lookup before :: passes over
// the member function of that name.
TEST_F(PublishTest, AFileThatChangesWhilePublishingIsRefusedAndNoObjectHoldsItsNewBytes) {
  add("bin/client", "client");
  add("data/a.pak", "before");
  publish::PublishOptions options;
  options.build_dir = build();
  options.out_dir = out();
  options.version = "1";
  options.launch = "bin/client";
  // Replaces the content once the hashes are taken. "before" and "after!" are both 6 bytes long,
  // so comparing sizes alone would not notice the change.
  options.after_hashing = [this] { add("data/a.pak", "after!"); };
  const Result<publish::PublishSummary> r = publish::publish(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            R"(disk: cannot publish "data/a.pak": the file changed while it was being published)");
  // A manifest must not appear when a file it would name has no matching object, so a failed run
  // leaves none.
  EXPECT_FALSE(fs::exists(manifest_path()));
  EXPECT_FALSE(fs::exists(object_of(out(), "before")));
  EXPECT_FALSE(fs::exists(object_of(out(), "after!")));
  // Nothing half-written is left behind either (the lock file stays, empty).
  for (const auto& entry : fs::recursive_directory_iterator(out())) {
    // The object of bin/client is allowed: that file did not change, so its object may have been
    // written before the change in the other file was found.
    EXPECT_FALSE(entry.is_regular_file() && entry.path().filename() != sha256_hex("client") &&
                 entry.path().filename() != ".norwen-publish.lock")
        << entry.path();
  }
}

// A build folder that cannot be published as it is: the error names the file
// and nothing at all is written.
TEST_F(PublishTest, RefusesBuildFoldersItCannotPublishFaithfully) {
  // Each case adds one bad thing to a good build folder. make is a plain function pointer, so the
  // lambdas cannot capture and get both folders as arguments. An empty error marks the links that
  // lead outside, whose message holds a path known only at run time.
  struct Case {
    const char* name;
    void (*make)(const fs::path& build, const fs::path& outside);
    std::string error;
  };
  // Messages quote names the way JSON does: a backslash appears doubled, a tab as \t, and a byte
  // that is not UTF-8 as the replacement character. When a folder's own name is at fault the
  // message names the folder, not the file inside it.
  const Case cases[] = {
      {"colon", [](const fs::path& b, const fs::path&) { write_file(b / "data/a:b", "x"); },
       R"(bad_manifest: cannot publish "data/a:b": the launcher's path rule rejects the name)"},
      {"backslash", [](const fs::path& b, const fs::path&) { write_file(b / "a\\b", "x"); },
       R"(bad_manifest: cannot publish "a\\b": the launcher's path rule rejects the name)"},
      {"bookkeeping folder",
       [](const fs::path& b, const fs::path&) { write_file(b / ".norwen/index.json", "{}"); },
       R"(bad_manifest: cannot publish ".norwen": the launcher keeps its own records in .norwen)"},
      {"bookkeeping folder in capitals",
       [](const fs::path& b, const fs::path&) { write_file(b / ".NorWen/x", "{}"); },
       R"(bad_manifest: cannot publish ".NorWen": the launcher keeps its own records in .norwen)"},
      {"not UTF-8", [](const fs::path& b, const fs::path&) { write_file(b / "d/caf\xe9", "x"); },
       "bad_manifest: cannot publish \"d/caf\xef\xbf\xbd\": the name is not UTF-8 text"},
      {"letter case",
       [](const fs::path& b, const fs::path&) {
         // Needs a file system that tells the two names apart; on one that does not, the second
         // write would replace the first file and leave nothing to refuse.
         write_file(b / "docs/README", "1");
         write_file(b / "docs/readme", "2");
       },
       R"(bad_manifest: cannot publish "docs/readme": the name differs from "README" only in )"
       R"(letter case, and players' file systems may not tell them apart)"},
      // Names Windows would store as something else, or not at all.
      {"bookkeeping folder with a dot",
       [](const fs::path& b, const fs::path&) { write_file(b / ".norwen./index.json", "{}"); },
       R"(bad_manifest: cannot publish ".norwen.": it ends in a dot or a blank, which Windows )"
       R"(drops from names)"},
      {"bookkeeping folder with a blank",
       [](const fs::path& b, const fs::path&) { write_file(b / ".norwen /index.json", "{}"); },
       R"(bad_manifest: cannot publish ".norwen ": it ends in a dot or a blank, which Windows )"
       R"(drops from names)"},
      {"bookkeeping folder's short name",
       [](const fs::path& b, const fs::path&) { write_file(b / "NORWEN~1/index.json", "{}"); },
       R"(bad_manifest: cannot publish "NORWEN~1/index.json": the launcher's path rule rejects )"
       R"(the name)"},
      {"a device", [](const fs::path& b, const fs::path&) { write_file(b / "CON", "x"); },
       R"(bad_manifest: cannot publish "CON": it is a name that Windows keeps for a device)"},
      {"a device with an extension",
       [](const fs::path& b, const fs::path&) { write_file(b / "data/nul.txt", "x"); },
       R"(bad_manifest: cannot publish "data/nul.txt": it is a name that Windows keeps for a )"
       R"(device)"},
      {"a device as a folder",
       [](const fs::path& b, const fs::path&) { write_file(b / "Lpt\xC2\xB9/x", "x"); },
       "bad_manifest: cannot publish \"Lpt\xC2\xB9\": it is a name that Windows keeps for a "
       "device"},
      {"trailing blank", [](const fs::path& b, const fs::path&) { write_file(b / "data/x ", "x"); },
       R"(bad_manifest: cannot publish "data/x ": it ends in a dot or a blank, which Windows )"
       R"(drops from names)"},
      {"control character",
       [](const fs::path& b, const fs::path&) { write_file(b / "data/a\tb", "x"); },
       R"(bad_manifest: cannot publish "data/a\tb": it holds a control character)"},
      {"a character Windows refuses",
       [](const fs::path& b, const fs::path&) { write_file(b / "data/what?", "x"); },
       R"(bad_manifest: cannot publish "data/what?": it holds one of the characters < > " | ? * )"
       R"(that Windows does not allow in names)"},
      {"the launcher's temporary suffix",
       [](const fs::path& b, const fs::path&) { write_file(b / "data/fine.norwen-part", "x"); },
       R"(bad_manifest: cannot publish "data/fine.norwen-part": the launcher gives its )"
       R"(temporary files names that end in ".norwen-part")"},
      {"the temporary suffix in capitals, on a folder",
       [](const fs::path& b, const fs::path&) { write_file(b / "bin/client.NORWEN-PART/x", "x"); },
       R"(bad_manifest: cannot publish "bin/client.NORWEN-PART": the launcher gives its )"
       R"(temporary files names that end in ".norwen-part")"},
      {"link to a file outside",
       [](const fs::path& b, const fs::path& o) {
         write_file(o / "secret", "s");
         fs::create_symlink(o / "secret", b / "data/link");
       },
       ""},
      {"link to a folder outside",
       [](const fs::path& b, const fs::path& o) {
         write_file(o / "x", "s");
         // A relative target is resolved from the folder that holds the link, so from build/data
         // it climbs two levels and reaches the outside folder next to build.
         fs::create_directory_symlink("../../outside", b / "data/up");
       },
       ""},
      {"dangling link",
       [](const fs::path& b, const fs::path&) {
         fs::create_symlink("nothing-here", b / "data/dangling");
       },
       R"(bad_manifest: cannot publish "data/dangling": a symbolic link that leads nowhere)"},
      {"link loop",
       [](const fs::path& b, const fs::path&) {
         // The target resolves to the build folder, which contains the link itself; a walk that
         // followed it would never end.
         fs::create_directory_symlink("..", b / "data/loop");
       },
       R"(bad_manifest: cannot publish "data/loop": a symbolic link to a folder that contains it)"},
      {"named pipe",
       [](const fs::path& b, const fs::path&) {
         // A failed ASSERT in these lambdas returns from the lambda only, so the case goes on and
         // the checks after it fail as well.
         ASSERT_EQ(::mkfifo((b / "data/pipe").c_str(), 0600), 0);
       },
       R"(bad_manifest: cannot publish "data/pipe": a named pipe, not a regular file)"},
      {"socket",
       [](const fs::path& b, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string where = (b / "data/sock").string();
         // A socket address has little room for its path. The strict comparison leaves at least
         // one byte, and as the structure starts zeroed, that byte ends the string.
         ASSERT_LT(where.size(), sizeof address.sun_path);
         where.copy(address.sun_path, where.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       R"(bad_manifest: cannot publish "data/sock": a socket, not a regular file)"},
  };
  // Each case gets a temporary folder of its own, so one bad entry cannot cause the error expected
  // for another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path b = dir.path() / "build";
    const fs::path o = dir.path() / "outside";
    write_file(b / "bin/client", "c");
    // Also creates the data folder, which the cases that make links, a pipe or a socket need to be
    // there already.
    write_file(b / "data/fine", "f");
    fs::create_directories(o);
    c.make(b, o);
    const PublishRun r = testing::run_publish(
        {b.string(), (dir.path() / "out").string(), "--version", "1", "--launch", "bin/client"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.error.empty()) {
      // The resolved target is named too; it depends on the folder.
      EXPECT_TRUE(r.err.starts_with("norwen-publish: bad_manifest: cannot publish \"data/"))
          << r.err;
      // Compared with the canonical path because the temporary folder may itself be reached
      // through a link. Checking only up to the outside folder covers both cases, the link to a
      // file in it and the link to the folder itself.
      EXPECT_NE(r.err.find("a symbolic link that leads out of the build folder, to " +
                           fs::canonical(o).string()),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "norwen-publish: " + c.error + "\n");
    }
    // Not even the output folder may exist, which shows that the whole build folder is examined
    // before the first write.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
}

TEST_F(PublishTest, LinksThatStayInsideArePublishedAsTheirTargets) {
  add("bin/client", "c");
  add("data/real.pak", "real content");
  // The two links combine: the folder link is walked like a real folder, so the file link inside
  // it turns up a second time under data-link.
  fs::create_symlink("real.pak", build() / "data/alias.pak");
  fs::create_directory_symlink("data", build() / "data-link");
  fs::create_directories(build() / "empty");
  const PublishRun r = publish("1.0");
  ASSERT_EQ(r.status, 0) << r.err;
  // A manifest lists files only, so an empty folder cannot be carried over. That is worth a note
  // but does not fail the run.
  EXPECT_EQ(r.err, "norwen-publish: note: the empty folder empty is not part of the release\n");
  const std::optional<Manifest> m = manifest();
  ASSERT_TRUE(m);
  std::vector<std::string> paths;
  for (const ManifestFileView f : m->files) {
    paths.emplace_back(f.path);
    if (f.path != "bin/client") {
      // Four paths lead to one content, so they all carry the same hash and link names leave no
      // trace in the manifest.
      EXPECT_EQ(f.sha256, sha256_hex("real content")) << f.path;
    }
  }
  // "data-link" sorts before "data/" because the hyphen is 0x2d and the slash is 0x2f.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"bin/client", "data-link/alias.pak", "data-link/real.pak",
                                      "data/alias.pak", "data/real.pak"}));
}

TEST_F(PublishTest, RefusesOptionsTheLauncherCouldNotUse) {
  add("bin/client", "c");
  // A misspelt member is refused rather than ignored, so a typing error cannot silently drop part
  // of a news item.
  write_file(tmp_.path() / "news-unknown.json", R"([{"title": "a", "titel": "b"}])");
  write_file(tmp_.path() / "news-untitled.json", R"([{"summary": "a"}])");
  write_file(tmp_.path() / "news-null.json", R"([{"title": null}])");
  write_file(tmp_.path() / "news-object.json", R"({"title": "a"})");
  write_file(tmp_.path() / "bad-previous.json", R"({"format": 1})");
  const std::string t = tmp_.path().string();
  // Status 1 stands for a well-formed command whose values or files are refused, status 2 for a
  // command line that cannot be understood; only the latter adds the hint about --help.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"--launch", "bin/other"},
       1,
       R"(bad_manifest: --launch "bin/other" names no file of the build folder)"},
      {{"--launch", "../bin/client"}, 1, R"(bad_manifest: invalid path "../bin/client")"},
      {{"--status-url", "status.json"},
       1,
       R"(bad_manifest: --status-url "status.json" is not an absolute http or https address)"},
      {{"--status-url", "ftp://host/s"},
       1,
       R"(bad_manifest: --status-url "ftp://host/s" is not an absolute http or https address)"},
      {{"--min-launcher", "1.x"},
       1,
       R"(bad_manifest: --min-launcher "1.x" is not a dotted version such as 0.1.0)"},
      {{"--min-launcher", "1..2"},
       1,
       R"(bad_manifest: --min-launcher "1..2" is not a dotted version such as 0.1.0)"},
      {{"--files-base", "https://cdn.example/files"},
       1,
       R"(bad_manifest: --files-base "https://cdn.example/files" must end with "/")"},
      {{"--files-base", "https://exa mple/"},
       1,
       R"(bad_manifest: --files-base "https://exa mple/" is not a usable address)"},
      {{"--version", ""}, 1, "bad_manifest: --version must not be empty"},
      {{"--news", t + "/news-unknown.json"},
       1,
       "bad_manifest: " + t + R"(/news-unknown.json: news item 1 has an unknown member "titel")"},
      {{"--news", t + "/news-untitled.json"},
       1,
       "bad_manifest: " + t + "/news-untitled.json: news item 1 has no title"},
      {{"--news", t + "/news-null.json"},
       1,
       "bad_manifest: " + t + R"(/news-null.json: news item 1: "title" is not a string)"},
      {{"--news", t + "/news-object.json"},
       1,
       "bad_manifest: " + t + "/news-object.json: not a JSON array of news items"},
      {{"--news", t + "/missing.json"},
       1,
       "disk: " + t + "/missing.json: No such file or directory"},
      {{"--previous", t + "/bad-previous.json"},
       1,
       "bad_manifest: --previous " + t + "/bad-previous.json: not a manifest"},
      {{"--arg"}, 2, "--arg needs a value\n(try norwen-publish --help)"},
      {{"--versoin", "1"}, 2, "unknown option --versoin\n(try norwen-publish --help)"},
      {{"--launch", "bin/client"}, 2, "--launch given twice\n(try norwen-publish --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    // Starts with exactly four arguments, the two folders and the version; the resize below relies
    // on that number.
    std::vector<std::string> args = {build().string(), out().string(), "--version", "1"};
    if (c.args[0] != "--version") args.insert(args.end(), {"--launch", "bin/client"});
    // The --version case brings its own value, so the default one is left out; otherwise the run
    // would stop at an option given twice.
    if (c.args[0] == "--version")
      args = {build().string(), out().string(), "--launch", "bin/client"};
    // Cuts the default --launch off again, so the case's own value is the only one. The case with
    // status 2 keeps both, since the repetition is what it tests.
    if (c.args[0] == "--launch" && c.status == 1) args.resize(4);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const PublishRun r = testing::run_publish(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "norwen-publish: " + c.error + "\n");
    EXPECT_FALSE(fs::exists(out()));
  }
  // The output inside the build folder would publish itself.
  const PublishRun inside = testing::run_publish(
      {build().string(), (build() / "out").string(), "--version", "1", "--launch", "bin/client"});
  // Here the build folder is a good one and the options are complete, so the position of the
  // output folder is the only thing to refuse.
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(
      inside.err,
      "norwen-publish: bad_manifest: OUT_DIR and BUILD_DIR must not lie inside one another\n");
  // Written with trailing separators, or the other way round.
  for (const auto& [b, o] : {std::pair{build().string() + "/", build().string() + "/./out/"},
                             std::pair{build().string() + "/bin/", build().string() + "//"}}) {
    SCOPED_TRACE(b + " " + o);
    // In the first pair the output lies in the build folder, in the second the build folder lies
    // in the output. The first has no file "client" at its top, so the same message also shows
    // that the folders are compared before --launch is looked up.
    EXPECT_EQ(testing::run_publish({b, o, "--version", "1", "--launch", "client"}).err, inside.err);
  }
}

// Needs no folders, so it does without the fixture. Help that was asked for goes to the output
// with status 0, while a missing argument is a usage error with status 2 on the error stream.
TEST(PublishCli, HelpAndUsage) {
  const PublishRun help = testing::run_publish({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: norwen-publish BUILD_DIR OUT_DIR --version V"))
      << help.out;
  const PublishRun none = testing::run_publish({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "norwen-publish: BUILD_DIR and OUT_DIR are required\n(try norwen-publish --help)\n");
}

}  // namespace
}  // namespace norwen
