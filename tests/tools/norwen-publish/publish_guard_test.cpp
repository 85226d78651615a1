// norwen-publish run as a hostile build machine, a careless second run or a
// rollback would run it: each refusal names what it refuses and leaves the
// live release as it was. And signed releases, from keygen to the launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/ed25519.h"
#include "publish.h"
#include "publish_cli.h"
#include "release/install_path.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "release/utc_time.h"
#include "support/cli_support.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"
#include "updater/local_index.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Response;
using testing::ScopedEnv;
using testing::sha256_hex;
using testing::write_file;

// The path follows from the content alone: the digest's first two characters name a folder and the
// whole digest names the file in it. Two files with the same bytes therefore share one object, and
// a test can ask whether some bytes were published without knowing the name they had.
std::string object_of(const fs::path& out, const std::string& content) {
  const std::string sha = sha256_hex(content);
  return (out / "windows/files" / sha.substr(0, 2) / sha).string();
}

// Uses lstat, so a symbolic link planted where an object belongs gives the link's own inode and
// not its target's. The check is an EXPECT because a function that returns a value cannot use
// ASSERT; after a failed call the zeroed struct makes it return 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Keeps the build folder, the output folder and a folder outside both side by side under one
// temporary directory, which is new for each test. Tests that need the hooks fill PublishOptions
// and call publish::publish; the others go through the command line and check the exit status and
// exact messages too. The members are public because a derived test class may not reach protected
// ones through a reference to its base.
class PublishGuardTest : public ::testing::Test {
 public:  // the table tests prepare cases through a PublishGuardTest&
  fs::path build() const { return tmp_.path() / "build"; }
  fs::path out() const { return tmp_.path() / "out"; }
  fs::path outside() const { return tmp_.path() / "outside"; }
  fs::path manifest_path() const { return out() / "windows/manifest.json"; }
  fs::path signature_path() const { return out() / "windows/manifest.json.sig"; }

  void add(const std::string& path, const std::string& content) {
    write_file(build() / path, content);
  }

  // Sets just the fields that the command line also requires and leaves the rest at their
  // defaults. The launch file is bin/client, so a test has to put that file into the build folder
  // before it publishes.
  publish::PublishOptions options(const std::string& version) const {
    publish::PublishOptions o;
    o.build_dir = build();
    o.out_dir = out();
    o.version = version;
    o.launch = "bin/client";
    return o;
  }

  // The live manifest's text, or "" when there is none.
  std::string live() const {
    return fs::exists(manifest_path()) ? read_file(manifest_path()) : std::string();
  }

  // A run of the publisher and what it should do.
  struct RunCase {
    const char* name;
    std::string version;
    std::vector<std::string> extra;  // options besides the required ones
    std::string error;               // empty: published
    // The serial expected in the manifest that goes live, empty for an unsigned release. It is not
    // looked at when an error is expected.
    std::optional<std::uint64_t> serial;
  };

  // Publishes c.version with c.extra into `out_dir`, then checks that it
  // went live there with c.serial, or was refused with c.error and changed
  // nothing that was live.
  void expect_run(const RunCase& c, const fs::path& out_dir) {
    // The failure is reported inside this helper, so without the case's name a table's log would
    // not tell which row broke.
    SCOPED_TRACE(c.name);
    const fs::path live_file = out_dir / "windows/manifest.json";
    const auto live_text = [&] { return fs::exists(live_file) ? read_file(live_file) : ""; };
    // Taken before the run, for the refusal branch to compare with. When nothing is live it is "",
    // so the same comparison also shows that a refused run did not create a manifest.
    const std::string before = live_text();
    std::vector<std::string> args = {build().string(), out_dir.string(), "--version",
                                     c.version,        "--launch",       "bin/client"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const testing::CliRun r = testing::run_publish(args);
    if (c.error.empty()) {
      // A failed ASSERT leaves only this helper. The caller's loop goes on with its next row,
      // which then starts from a live release it does not expect, so the first failure in a table
      // is the one to read.
      ASSERT_EQ(r.status, 0) << r.err;
      const std::optional<Manifest> m = read_manifest(live_text());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->version, c.version);
      EXPECT_EQ(m->serial, c.serial);
    } else {
      // Status 1 is a run that was refused; mistakes in the arguments give 2, as the --expires
      // cases show. The error output is compared whole, so an additional warning would fail the
      // case as well.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "norwen-publish: " + c.error + "\n");
      EXPECT_EQ(live_text(), before) << "the live release changed";
    }
  }

  // Writes the private key to `name` under the temporary directory and returns the first line that
  // keygen prints, the public key, without its line break. That is the form the launcher's
  // environment variable and decode_release_key are given later.
  std::string make_key(const std::string& name) {
    const testing::CliRun r = testing::run_publish({"keygen", (tmp_.path() / name).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  testing::TempDir tmp_;
};

// The second run is started from the first one's hook, on the same thread, so the two overlap in
// the same way each time. It also means the second run has to fail at once: if it waited for the
// first to finish, neither would ever return.
TEST_F(PublishGuardTest, ASecondRunIntoTheSameFolderIsRefusedWhileTheFirstRuns) {
  add("bin/client", "client");
  // The second build has other bytes in its client, so that anything it wrote would show up as an
  // object of its own.
  write_file(outside() / "build2" / "bin" / "client", "other client");
  publish::PublishOptions first = options("1.0");
  // Optional, because the result exists only once the hook has run; the later ASSERT on it proves
  // that the overlap really took place.
  std::optional<Result<publish::PublishSummary>> second;
  first.after_listing = [&] {
    publish::PublishOptions o = options("2.0");
    o.build_dir = outside() / "build2";
    second.emplace(publish::publish(o));
  };
  const Result<publish::PublishSummary> r = publish::publish(first);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().text(),
            "disk: " + out().string() +
                " is being published by another run of norwen-publish; run again once it has "
                "finished");
  EXPECT_EQ(read_manifest(live())->version, "1.0");
  EXPECT_FALSE(fs::exists(object_of(out(), "other client")));
  // Once the first run is over, the next one goes ahead.
  publish::PublishOptions later = options("2.0");
  later.build_dir = outside() / "build2";
  ASSERT_TRUE(publish::publish(later));
  EXPECT_EQ(read_manifest(live())->version, "2.0");
}

// The runs share one output folder and build on each other, so their order matters. The live
// release goes 1.4, 1.5, 1.6, then 1.7 with serial 1 and 1.8 with serial 2, while the refused rows
// between them leave it alone. A row that is added or moved changes what the later ones meet.
TEST_F(PublishGuardTest, NeverPutsAnOlderReleaseLiveOverANewerOne) {
  add("bin/client", "client");
  const std::string key = make_key("key.pem");
  const std::string key_file = (tmp_.path() / "key.pem").string();
  const fs::path kept = tmp_.path() / "kept";
  fs::create_directories(kept);
  // Publishes `version` with `extra` arguments; answers the run.
  const auto run = [&](const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> args = {build().string(), out().string(), "--version",
                                     version,          "--launch",     "bin/client"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_publish(args);
  };
  // Copies the live manifest aside, since the next successful run replaces it. The copy's path is
  // what --previous takes, which lets a later run claim to be built on a release that is no longer
  // live.
  const auto keep = [&](const std::string& name) {
    fs::copy_file(manifest_path(), kept / name, fs::copy_options::overwrite_existing);
    return (kept / name).string();
  };

  // Unsigned: 1.4 is live, and someone else put 1.5 live since.
  ASSERT_EQ(run("1.4", {}).status, 0);
  const std::string v14 = keep("1.4.json");
  // Accepted because 1.4 is still the live release at this moment. The same --previous is refused
  // in the table's first row, once 1.5 has taken its place.
  ASSERT_EQ(run("1.5", {"--previous", v14}).status, 0);
  const std::string v15 = keep("1.5.json");
  const RunCase cases[] = {
      {"unsigned, built on an older release than the live one",
       "1.6",
       {"--previous", v14},
       "bad_manifest: the live release in OUT_DIR (version 1.5, no serial) is newer than the "
       "--previous one this run was built on (version 1.4, no serial); publish from the live "
       "manifest instead",
       std::nullopt},
      {"unsigned, built on the live release", "1.6", {"--previous", v15}, "", std::nullopt},
      {"the first signed release counts from 1", "1.7", {"--sign", key_file}, "", 1},
      {"then one more than the live one", "1.8", {"--sign", key_file}, "", 2},
      {"unsigned over a signed live release",
       "1.9",
       {},
       "bad_manifest: the live release in OUT_DIR is signed (serial 2); publish with --sign, or "
       "launchers that check signatures refuse the new one",
       std::nullopt},
      {"signed, built on a release older than the live one",
       "1.9",
       {"--sign", key_file, "--previous", v15},
       "bad_manifest: the live release in OUT_DIR (version 1.8, serial 2) is newer than the "
       "--previous one this run was built on (version 1.5, no serial); publish from the live "
       "manifest instead",
       std::nullopt},
  };
  for (const RunCase& c : cases) expect_run(c, out());
  // Signed, built on the serial-2 release kept aside while serial 3 went
  // live: refused as well.
  const std::string s2 = keep("s2.json");
  // The copy above was taken after the table's last row, which was refused, so it holds version
  // 1.8 with serial 2. This run moves the live release on to serial 3, and the next one names the
  // copy that is now one behind.
  ASSERT_EQ(run("2.0", {"--sign", key_file}).status, 0);
  const testing::CliRun r = run("2.1", {"--sign", key_file, "--previous", s2});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "norwen-publish: bad_manifest: the live release in OUT_DIR (version 2.0, serial 3) is "
            "newer than the --previous one this run was built on (version 1.8, serial 2); publish "
            "from the live manifest instead\n");
  EXPECT_EQ(read_manifest(live())->serial, 3u);
  (void)key;
}

// The rows run in order on one output folder. The live version goes 2.9, 2.9 again, 2.10, back to
// 2.8, then signed 3.0 with serial 1 and signed 2.0 with serial 2. Going from 2.9 to 2.10 needs no
// flag because 10 is more than 9; compared as text, "2.10" would sort before "2.9" and be refused.
TEST_F(PublishGuardTest, AnOlderVersionGoesLiveOnlyWithAllowDowngrade) {
  add("bin/client", "client");
  make_key("key.pem");
  const std::string key_file = (tmp_.path() / "key.pem").string();
  // Published ahead of the table because the rows need a copy of its manifest for --previous. The
  // copy also serves the last run, which has an empty output folder and so nothing but --previous
  // to compare its version with.
  expect_run({"the first release", "2.9", {}, "", std::nullopt}, out());
  const fs::path v29 = tmp_.path() / "2.9.json";
  fs::copy_file(manifest_path(), v29);
  const std::string back = "; give --allow-downgrade to go back to it";
  const RunCase cases[] = {
      {"older than the live one, without --previous",
       "2.8",
       {},
       "bad_manifest: version 2.8 is older than the live release in OUT_DIR (version 2.9)" + back,
       std::nullopt},
      {"older, built on the live one",
       "2.8",
       {"--previous", v29.string()},
       "bad_manifest: version 2.8 is older than the live release in OUT_DIR (version 2.9)" + back,
       std::nullopt},
      {"the same version again", "2.9", {}, "", std::nullopt},
      {"compared as numbers, not as text", "2.10", {}, "", std::nullopt},
      {"going back on purpose", "2.8", {"--allow-downgrade"}, "", std::nullopt},
      {"signed", "3.0", {"--sign", key_file}, "", 1},
      {"signed, older",
       "2.0",
       {"--sign", key_file},
       "bad_manifest: version 2.0 is older than the live release in OUT_DIR (version 3.0)" + back,
       std::nullopt},
      {"signed, going back on purpose keeps counting serials",
       "2.0",
       {"--sign", key_file, "--allow-downgrade"},
       "",
       2},
  };
  for (const RunCase& c : cases) expect_run(c, out());
  // With nothing live, --previous is what players have.
  expect_run({"older than --previous, into an empty folder",
              "2.8",
              {"--previous", v29.string()},
              "bad_manifest: version 2.8 is older than the --previous release (version 2.9)" + back,
              std::nullopt},
             tmp_.path() / "elsewhere");
}

// Plants something at the exact path where the object for data/a.pak belongs, then publishes. Only
// a regular file with the right bytes may stay; whatever else is there has to be replaced, with a
// warning that tells the operator to upload it again.
TEST_F(PublishGuardTest, AnObjectAlreadyThereIsReusedOnlyWithTheFilesBytes) {
  add("bin/client", "client");
  add("data/a.pak", "aaaaaaaa");
  const fs::path object = object_of(out(), "aaaaaaaa");
  // The warning names the object relative to the output folder with forward slashes, so the
  // expected text is built in the same form.
  const std::string relative = fs::path(object).lexically_relative(out()).generic_string();
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool replaced;
  } cases[] = {
      {"the right bytes", [&] { write_file(object, "aaaaaaaa"); }, false},
      {"same size, other bytes", [&] { write_file(object, "aaaaaaab"); }, true},
      {"cut short", [&] { write_file(object, "aaa"); }, true},
      {"a link to a file with the right bytes",
       [&] {
         write_file(outside() / "a.pak", "aaaaaaaa");
         fs::create_directories(fs::path(object).parent_path());
         fs::create_symlink(outside() / "a.pak", object);
       },
       true},
      {"a FIFO",
       [&] {
         fs::create_directories(fs::path(object).parent_path());
         // Opening a FIFO for reading blocks until something opens it for writing. A publisher
         // that opened the object without regard to its kind would hang here instead of failing.
         ASSERT_EQ(::mkfifo(object.c_str(), 0644), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are cleared so that a row does not find the object, or the linked file, that an
    // earlier row left.
    fs::remove_all(out());
    fs::remove_all(outside());
    c.plant();
    // Read before the run. The same inode afterwards shows that the object was left in place, and
    // not rewritten with equal bytes.
    const ino_t planted = inode_of(object);
    const testing::CliRun r = testing::run_publish({build().string(), out().string(), "--version",
                                                    "1", "--launch", "bin/client", "--no-packs"});
    ASSERT_EQ(r.status, 0) << r.err;
    // symlink_status does not follow links. With a plain status a link left in place would pass,
    // because its target is a regular file with the right bytes.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(object)));
    EXPECT_EQ(read_file(object), "aaaaaaaa");
    if (c.replaced) {
      EXPECT_EQ(r.err, "norwen-publish: warning: the object " + relative +
                           " held other bytes and was replaced; upload it again\n");
      // Two objects are new: "client" with 6 bytes and the replaced one with 8, together 14. A
      // replaced object counts as new because the copy on the server may be just as wrong.
      EXPECT_NE(r.out.find("new objects:    2, 14 bytes to upload"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(inode_of(object), planted) << "an intact object is kept as it is";
      EXPECT_NE(r.out.find("reused objects: 1"), std::string::npos) << r.out;
    }
    // Only the link row creates this file. Its content must survive, since writing through the
    // planted link would have changed a file outside the output folder.
    if (fs::exists(outside() / "a.pak")) {
      EXPECT_EQ(read_file(outside() / "a.pak"), "aaaaaaaa") << "the link's target was written";
    }
  }
}

// A build folder changed between listing and reading: whatever takes a
// listed file's place is refused by name, and nothing outside the folder
// reaches the release.
TEST_F(PublishGuardTest, AFileSwappedWhileItIsPublishedIsRefusedByName) {
  struct Case {
    const char* name;
    // Makes the change in the build folder at the moment the hook runs. It gets the fixture as an
    // argument, so the table's functions need no captures.
    std::function<void(PublishGuardTest&)> swap;
    std::string reason;  // empty: published as listed
  };
  const Case cases[] = {
      // The link was followed when the folder was listed; the file it led to
      // then is what is read, so re-pointing it changes nothing.
      {"a listed link re-pointed out of the folder",
       [](PublishGuardTest& t) {
         fs::remove(t.build() / "data/link.pak");
         // The new target holds "secret", which has the same 6 bytes of length as "target". A swap
         // therefore cannot be noticed by size in these cases.
         fs::create_symlink(t.outside() / "secret", t.build() / "data/link.pak");
       },
       ""},
      {"a file swapped for a link out of the folder",
       [](PublishGuardTest& t) {
         fs::remove(t.build() / "data/target.pak");
         fs::create_symlink(t.outside() / "secret", t.build() / "data/target.pak");
       },
       R"(disk: cannot publish "data/link.pak": it, or a folder above it, became a symbolic link )"
       "while it was being published"},
      {"a folder swapped for a link out of the folder",
       [](PublishGuardTest& t) {
         // The path still ends in a regular file with the listed name; it is the folder above that
         // has become a link. A check of the last path component alone would let the outside file
         // through.
         fs::rename(t.build() / "data", t.tmp_.path() / "old-data");
         fs::create_directories(t.outside() / "data");
         write_file(t.outside() / "data/target.pak", "secret");
         fs::create_symlink(t.outside() / "data", t.build() / "data");
       },
       R"(disk: cannot publish "data/link.pak": it, or a folder above it, became a symbolic link )"
       "while it was being published"},
      {"a file swapped for a FIFO",
       [](PublishGuardTest& t) {
         fs::remove(t.build() / "data/target.pak");
         ASSERT_EQ(::mkfifo((t.build() / "data/target.pak").c_str(), 0644), 0);
       },
       R"(disk: cannot publish "data/link.pak": it is no longer a regular file)"},
      {"a file swapped for another file",
       [](PublishGuardTest& t) {
         write_file(t.tmp_.path() / "other", "secret");
         // The rename puts a different file under the listed name. It is regular, not a link and
         // of the same length, so only its identity or its content can tell it from the one that
         // was listed.
         fs::rename(t.tmp_.path() / "other", t.build() / "data/target.pak");
       },
       R"(disk: cannot publish "data/link.pak": another file took its place while it was being )"
       "published"},
  };
  // Each swap is tried at two moments, because a file is read once to be hashed and again to be
  // written. A check made at the first reading only would leave the second one open to the change.
  for (const bool before_hashing : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (before_hashing ? ", before hashing" : ", before writing"));
      // The swaps leave things behind outside the build folder too, such as old-data and the
      // outside data folder, so the whole temporary directory is made anew.
      fs::remove_all(tmp_.path());
      fs::create_directories(tmp_.path());
      add("bin/client", "client");
      add("data/target.pak", "target");
      // A link inside the folder is published as its target.
      fs::create_symlink("target.pak", build() / "data/link.pak");
      write_file(outside() / "secret", "secret");
      publish::PublishOptions o = options("1");
      o.threads = 1;  // files in listing order, so the first refused is data/link.pak
      (before_hashing ? o.after_listing : o.after_hashing) = [&] { c.swap(*this); };
      const Result<publish::PublishSummary> r = publish::publish(o);
      // Looks the outside content up by its digest, so it would be found under whatever name it
      // had been published. This holds for accepted and refused cases alike, which is why it comes
      // before they part.
      EXPECT_FALSE(fs::exists(object_of(out(), "secret"))) << "the outside file was published";
      if (c.reason.empty()) {
        ASSERT_TRUE(r) << r.error().text();
        const std::optional<Manifest> m = read_manifest(live());
        ASSERT_TRUE(m);
        // Both names under data must carry the digest of "target": the re-pointed link is
        // published with the file it led to at listing time, and that file itself is untouched.
        for (const ManifestFileView file : m->files) {
          if (file.path != "bin/client") {
            EXPECT_EQ(file.sha256, sha256_hex("target")) << file.path;
          }
        }
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.reason);
      EXPECT_FALSE(fs::exists(manifest_path()));
    }
  }
}

// The rows change one thing at a time: scheme, host, port, user name, or no host at all. An empty
// link is accepted, and so are capital letters in the scheme and host. The lookalike host begins
// with the right name but goes on after it, so a comparison of prefixes would wrongly accept it.
TEST_F(PublishGuardTest, NewsLinksTheLauncherWouldNotOpenAreRefused) {
  add("bin/client", "client");
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      {"", true},
      {"https://norwen.example/news/1", true},
      {"https://www.norwen.example/noticias/2?x=1#y", true},
      {"HTTPS://WWW.NORWEN.EXAMPLE/a", true},
      {"http://www.norwen.example/news/1", false},
      {"https://evil.example/news", false},
      {"https://www.norwen.example.evil.example/", false},
      {"https://www.norwen.example:8443/news", false},
      {"https://user@www.norwen.example/news", false},
      {"/news/1", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Without this, the folder written by an accepted row would still be there when a refused row
    // checks that nothing was written.
    fs::remove_all(out());
    // The bad link sits in the second item, after a good one, so the 2 in the message shows that
    // items are counted from 1 and that checking goes past the first. The quotes in the title show
    // that the message escapes them.
    write_file(tmp_.path() / "news.json",
               nlohmann::json::array({{{"title", "Fine"}, {"url", "https://norwen.example/"}},
                                      {{"title", "Patch \"2\""}, {"url", c.url}}})
                   .dump());
    const testing::CliRun r =
        testing::run_publish({build().string(), out().string(), "--version", "1", "--launch",
                              "bin/client", "--news", (tmp_.path() / "news.json").string()});
    if (c.accepted) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "norwen-publish: bad_manifest: news item 2 (\"Patch \\\"2\\\"\"): the "
                "launcher opens only https addresses on norwen.example and "
                "www.norwen.example, not " +
                    quoted_literal(c.url) + "\n");
      EXPECT_FALSE(fs::exists(out() / "windows"));
    }
  }
}

TEST_F(PublishGuardTest, KeygenMakesAPrivateKeyOnceAndPrintsItsPublicHalf) {
  const fs::path key_file = tmp_.path() / "keys" / "release.pem";
  fs::create_directories(key_file.parent_path());
  const testing::CliRun made = testing::run_publish({"keygen", key_file.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.size(), 45u) << made.out;  // 44 characters and a line break
  // Decodes the output with its line break still on, so a key can be used just as keygen printed
  // it.
  const std::optional<ReleaseKey> key = decode_release_key(made.out);
  ASSERT_TRUE(key);
  // An exact comparison: a read bit for the group or for others would fail it, as well as a
  // missing one for the owner.
  EXPECT_EQ(fs::status(key_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto private_key = platform::Ed25519PrivateKey::from_pem(read_file(key_file));
  ASSERT_TRUE(private_key);
  // Ties the two halves together. The public key worked out from the private key's file has to be
  // the one that was printed, since launchers are given the printed one.
  EXPECT_EQ(private_key->public_key(), *key);

  const std::string pem = read_file(key_file);
  // A second keygen with the same name must fail and leave the file alone. Overwriting it would
  // lose the private key that matches the public half already handed out.
  const testing::CliRun again = testing::run_publish({"keygen", key_file.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "norwen-publish: disk: " + key_file.string() + ": File exists\n");
  EXPECT_EQ(read_file(key_file), pem);
  EXPECT_EQ(testing::run_publish({"keygen"}).status, 2);
  // Nothing but the key is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(PublishGuardTest, ASignedReleaseIsCheckedAndInstalledByALauncherWithItsKey) {
  add("bin/client", "client");
  add("data/a.pak", "aaaa");
  const std::string key = make_key("key.pem");
  const std::string key_file = (tmp_.path() / "key.pem").string();
  ASSERT_EQ(testing::run_publish({build().string(), out().string(), "--version", "1.0", "--launch",
                                  "bin/client", "--sign", key_file})
                .status,
            0);
  const std::string signature = read_file(signature_path());
  // An Ed25519 signature has 64 bytes, which padded Base64 writes as 22 groups of 4, so 88
  // characters and no line break after them.
  EXPECT_EQ(signature.size(), 88u);
  EXPECT_TRUE(verify_manifest_signature(platform::ed25519_verify, *decode_release_key(key), live(),
                                        signature));

  // Served as a static web server would, to a launcher trusting the key.
  testing::LoopbackServer server;
  // Reads from the output folder at each request, so a release published later in the test is
  // served without setting up the server again.
  server.on_other([this](const testing::Request& request) {
    const std::string prefix = "/launcher/";
    // substr throws when it starts past the end of the string, so the start is capped at the
    // path's length. A path shorter than the prefix gives an empty rest here and gets its 404 from
    // the prefix test below.
    const fs::path file = out() / request.path.substr(std::min(request.path.size(), prefix.size()));
    std::error_code ec;
    if (!request.path.starts_with(prefix) || !fs::is_regular_file(file, ec)) {
      return Response::text(404, "not found");
    }
    return Response::text(200, read_file(file));
  });
  const fs::path install = tmp_.path() / "install";
  // These variables are set until the objects go out of scope at the end of the test, so they
  // cover both launcher runs, the one that installs and the one that refuses.
  ScopedEnv root("NORWEN_MANIFEST_ROOT", server.url("/launcher/"));
  ScopedEnv dir("NORWEN_INSTALL_DIR", install.string());
  ScopedEnv trusted("NORWEN_RELEASE_KEY", key);
  testing::CliRun r = testing::run_cli({"check", "update", "check"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(install / "data/a.pak"), "aaaa");
  EXPECT_EQ(read_local_index(install).serial, 1u);

  // A release signed with another key is refused by that launcher.
  const std::string other_key = (tmp_.path() / "other.pem").string();
  make_key("other.pem");
  // The publisher accepts this: the live release is signed, and so is the new one. It is the
  // launcher, which still trusts the first key, that has to refuse it.
  ASSERT_EQ(testing::run_publish({build().string(), out().string(), "--version", "1.1", "--launch",
                                  "bin/client", "--sign", other_key})
                .status,
            0);
  r = testing::run_cli({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            R"({"command":"check","ok":false,"error":"bad_manifest: manifest signature does not )"
            R"(verify with the release key"})"
            "\n");
}

TEST_F(PublishGuardTest, ASignedReleaseCarriesTheExpiryAskedFor) {
  add("bin/client", "client");
  make_key("key.pem");
  const std::string key_file = (tmp_.path() / "key.pem").string();
  // Rounds down to whole seconds, the precision of the time written into the manifest. With
  // fractions kept, the lower bound below could lie just above a correct expiry.
  const auto seconds_now = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(now).count();
  };
  const std::int64_t before = seconds_now();
  const testing::CliRun r =
      testing::run_publish({build().string(), out().string(), "--version", "1.0", "--launch",
                            "bin/client", "--sign", key_file, "--expires", "7d"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::int64_t after = seconds_now();
  const std::optional<Manifest> m = read_manifest(live());
  ASSERT_TRUE(m && m->expires);
  EXPECT_NE(r.out.find("  expires:        " + *m->expires + "\n"), std::string::npos) << r.out;
  const std::optional<std::int64_t> at = parse_utc_time(*m->expires);
  ASSERT_TRUE(at);
  // The run read its clock somewhere between `before` and `after`, so the expiry must lie between
  // those two plus 7 days, which is 604,800 seconds. This avoids both a fixed tolerance and a fake
  // clock.
  EXPECT_GE(*at, before + 7 * 86'400);
  EXPECT_LE(*at, after + 7 * 86'400);

  // An absolute time is taken as written; one that has passed, another
  // unit, a zero span and a release without a signature are refused.
  ASSERT_EQ(
      testing::run_publish({build().string(), out().string(), "--version", "1.1", "--launch",
                            "bin/client", "--sign", key_file, "--expires=9999-12-31T23:59:59Z"})
          .status,
      0);
  EXPECT_EQ(read_manifest(live())->expires, "9999-12-31T23:59:59Z");
  const std::string refused =
      " is neither a time from now (30m, 12h, 7d) nor a UTC time ahead\n(try norwen-publish "
      "--help)\n";
  for (const std::string when : {"2000-01-01T00:00:00Z", "2w", "0d", "d", "-1d", "1000000d"}) {
    SCOPED_TRACE(when);
    const testing::CliRun bad =
        testing::run_publish({build().string(), out().string(), "--version", "1.2", "--launch",
                              "bin/client", "--sign", key_file, "--expires", when});
    // A bad --expires is a mistake in the arguments, so the status is 2 and the help hint follows.
    // Version 1.2 is newer than the live 1.1, so the version gives no other ground for refusal.
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "norwen-publish: --expires " + when + refused);
  }
  // The live release is signed, so an unsigned run would be refused anyway, with status 1. Status
  // 2 and this message show that the options are checked against each other before the live
  // release is considered.
  const testing::CliRun unsigned_run =
      testing::run_publish({build().string(), out().string(), "--version", "1.2", "--launch",
                            "bin/client", "--expires", "7d"});
  EXPECT_EQ(unsigned_run.status, 2);
  EXPECT_EQ(unsigned_run.err,
            "norwen-publish: --expires needs --sign\n(try norwen-publish --help)\n");
  EXPECT_EQ(read_manifest(live())->version, "1.1");
}

// The key can get into the build folder as the same file or as a copy. A hard link and the key
// used from inside the folder are found as the same file; a copy is another file, so only
// comparing the bytes finds it.
TEST_F(PublishGuardTest, TheSigningKeyIsNeverPublished) {
  make_key("key.pem");
  const fs::path key = tmp_.path() / "key.pem";
  const std::string pem = read_file(key);
  const std::string kept_out = ", which would be served to anyone; keep the key out of BUILD_DIR\n";
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // answers the --sign KEYFILE
    std::string error;
  } cases[] = {
      {"a hard link to the key",
       [&] {
         fs::create_hard_link(key, build() / "readme.txt");
         return key;
       },
       R"(cannot publish "readme.txt": it is the --sign key (the same file))"},
      {"the key kept in the build folder",
       [&] {
         fs::create_directories(build() / "keys");
         fs::copy_file(key, build() / "keys" / "release.pem");
         return build() / "keys" / "release.pem";
       },
       R"(cannot publish "keys/release.pem": it is the --sign key (the same file))"},
      {"a copy of the key",
       [&] {
         fs::create_directories(build() / "docs");
         fs::copy_file(key, build() / "docs" / "key.txt");
         return key;
       },
       R"(cannot publish "docs/key.txt": it is the --sign key (the same bytes))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(build());
    fs::remove_all(out());
    // Has to come before the row's function: it creates the build folder, which the hard link
    // needs to exist.
    add("bin/client", "client");
    const fs::path sign = c.plant();
    const testing::CliRun r =
        testing::run_publish({build().string(), out().string(), "--version", "1.0", "--launch",
                              "bin/client", "--sign", sign.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "norwen-publish: bad_manifest: " + c.error + kept_out);
    EXPECT_FALSE(fs::exists(object_of(out(), pem)));
    // Stricter than looking for the key's object: not even the platform folder may exist, so the
    // refusal came before any part of the release was written there.
    EXPECT_FALSE(fs::exists(out() / "windows")) << "the run wrote into OUT_DIR";
  }
}

TEST_F(PublishGuardTest, ABuildFileWithOtherNamesIsPublishedWithAWarning) {
  add("bin/client", "client");
  add("docs/guide.txt", "guide");
  write_file(outside() / "notes.txt", "notes");
  fs::create_directories(build() / "docs");
  fs::create_hard_link(outside() / "notes.txt", build() / "docs" / "notes.txt");
  // Gives the file its third name: one in the build folder and two outside it. The warning counts
  // names on disk, not names in the build, hence the 3.
  fs::create_hard_link(outside() / "notes.txt", outside() / "notes again.txt");
  const testing::CliRun r = testing::run_publish(
      {build().string(), out().string(), "--version", "1.0", "--launch", "bin/client"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The error output is compared whole, so docs/guide.txt, which has a single name, must not cause
  // a warning. Several names alone are no ground for refusal, and the file is published.
  EXPECT_EQ(r.err,
            "norwen-publish: warning: \"docs/notes.txt\" is one file with 3 names on disk (hard "
            "links); make sure it is meant for players, as the release makes it public\n");
  EXPECT_TRUE(fs::exists(object_of(out(), "notes")));
}

TEST_F(PublishGuardTest, AnUnusableKeyStopsTheRunBeforeAnythingIsWritten) {
  add("bin/client", "client");
  write_file(tmp_.path() / "not-a-key.pem", "hello\n");
  struct Case {
    fs::path key;
    std::string error;
  } cases[] = {
      {tmp_.path() / "missing.pem",
       "disk: " + (tmp_.path() / "missing.pem").string() + ": No such file or directory"},
      {tmp_.path() / "not-a-key.pem", "bad_manifest: --sign " +
                                          (tmp_.path() / "not-a-key.pem").string() +
                                          ": no unencrypted PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.string());
    publish::PublishOptions o = options("1");
    o.sign = c.key;
    const Result<publish::PublishSummary> r = publish::publish(o);
    ASSERT_FALSE(r);
    // Compares only the beginning of the message, so it may go on with further detail after the
    // expected text.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
    // The output folder was never created in this test, so its absence shows that the key is read
    // before the publisher makes any folder.
    EXPECT_FALSE(fs::exists(out()));
  }
}

}  // namespace
}  // namespace norwen
