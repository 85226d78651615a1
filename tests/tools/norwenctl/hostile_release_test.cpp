// Releases that try to write, delete or start something outside the install
// folder, or reach its bookkeeping folder, run through `norwenctl check
// update play` against a loopback server. Each is refused with its exact
// error text or installed inside the folder, and a snapshot of the folders
// around the install folder shows that nothing there was created, changed or
// deleted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/cli_support.h"
#include "support/release_support.h"
#include "support/test_support.h"

namespace norwen::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

constexpr const char* kClient = "#!/bin/sh\nexit 0\n";

// "@" in a case stands for the sandbox's absolute path, so that absolute
// paths aim at folders the snapshot watches.
std::string expand(std::string text, const fs::path& sandbox) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
    text.replace(at, 1, sandbox.string());
  }
  return text;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  std::string name;
  std::vector<std::string> files;     // added to the release besides the client
  std::vector<std::string> obsolete;  // its "delete" list
  std::string launch = "bin/client";
  // The answer lines norwenctl prints: "check update play" all succeed when
  // `error` is empty; otherwise the command `failing` fails with `error`.
  std::string failing;
  std::string error;
};

// A release that installs and starts.
Case fine(std::string name, std::vector<std::string> files,
          std::vector<std::string> obsolete = {}) {
  return {std::move(name), std::move(files), std::move(obsolete), "bin/client", "", ""};
}

std::string invalid(const std::string& quoted) {
  return "bad_manifest: invalid path " + quoted;
}

const std::string kLongName = repeat("n", 256);                      // one past NAME_MAX
const std::string kLongest = repeat("m", 255);                       // NAME_MAX itself
const std::string kDeep = repeat(repeat("d", 200) + "/", 21) + "f";  // past PATH_MAX

std::vector<Case> cases() {
  return {
      // ".." in every position.
      {"parent alone", {".."}, {}, "bin/client", "check", invalid(R"("..")")},
      {"parent first", {"../escape.txt"}, {}, "bin/client", "check", invalid(R"("../escape.txt")")},
      {"parent twice",
       {"../../outside/victim.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("../../outside/victim.txt")")},
      {"parent in the middle",
       {"data/../../escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/../../escape.txt")")},
      {"parent that stays inside",
       {"data/../x.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/../x.txt")")},
      {"parent last", {"data/.."}, {}, "bin/client", "check", invalid(R"("data/..")")},
      {"parent after dot",
       {"./../escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("./../escape.txt")")},
      {"parent after empty names",
       {"data//..//../escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data//..//../escape.txt")")},
      {"parent with trailing slash",
       {"data/../"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/../")")},
      {"many parents",
       {repeat("../", 40) + "etc/escape"},
       {},
       "bin/client",
       "check",
       invalid("\"" + repeat("../", 40) + "etc/escape\"")},
      // Absolute paths and "//" prefixes.
      {"absolute",
       {"@/outside/victim.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("@/outside/victim.txt")")},
      {"absolute root", {"/"}, {}, "bin/client", "check", invalid(R"("/")")},
      {"double slash",
       {"/@/outside/victim.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("/@/outside/victim.txt")")},
      {"network style",
       {"//host/share/escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("//host/share/escape.txt")")},
      // Backslashes, drive letters, colons.
      {"backslash parent",
       {"..\\escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("..\\escape.txt")")},
      {"backslash inside",
       {"data\\..\\..\\escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data\\..\\..\\escape.txt")")},
      {"backslash share",
       {"\\\\host\\share\\x"},
       {},
       "bin/client",
       "check",
       invalid(R"("\\\\host\\share\\x")")},
      {"drive letter",
       {"C:/Windows/escape.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("C:/Windows/escape.txt")")},
      {"drive relative", {"c:escape.txt"}, {}, "bin/client", "check", invalid(R"("c:escape.txt")")},
      {"stream name",
       {"data/file.txt:stream"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/file.txt:stream")")},
      // The bookkeeping folder in any spelling.
      {"index file",
       {".norwen/index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"(".norwen/index.json")")},
      {"index folder", {".norwen"}, {}, "bin/client", "check", invalid(R"(".norwen")")},
      {"upper case",
       {".NORWEN/index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"(".NORWEN/index.json")")},
      {"mixed case",
       {".NorWen/planted"},
       {},
       "bin/client",
       "check",
       invalid(R"(".NorWen/planted")")},
      {"after empty names",
       {"//.norwen/index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"("//.norwen/index.json")")},
      {"after dot",
       {"./.norwen/index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"("./.norwen/index.json")")},
      {"temporary index",
       {".norwen/index.json.tmp"},
       {},
       "bin/client",
       "check",
       invalid(R"(".norwen/index.json.tmp")")},
      // Names Windows would store as something else, or not at all.
      {"control character",
       {"data/a\x01"
        "b"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/a\u{1}b")")},
      {"line break",
       {"data/line\nbreak"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/line\nbreak")")},
      {"escape sequence",
       {"data/\x1b[2J"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/\u{1b}[2J")")},
      {"bookkeeping folder with a dot",
       {".norwen./index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"(".norwen./index.json")")},
      {"bookkeeping folder with a blank",
       {".norwen /index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"(".norwen /index.json")")},
      {"bookkeeping folder's short name",
       {"NORWEN~1/index.json"},
       {},
       "bin/client",
       "check",
       invalid(R"("NORWEN~1/index.json")")},
      {"device", {"CON"}, {}, "bin/client", "check", invalid(R"("CON")")},
      {"device with an extension",
       {"data/NUL.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/NUL.txt")")},
      {"device as a folder", {"com1/x"}, {}, "bin/client", "check", invalid(R"("com1/x")")},
      {"trailing dots", {"data/x.."}, {}, "bin/client", "check", invalid(R"("data/x..")")},
      {"trailing blank", {"data/x "}, {}, "bin/client", "check", invalid(R"("data/x ")")},
      {"a name of three dots", {"..."}, {}, "bin/client", "check", invalid(R"("...")")},
      {"launch a device", {}, {}, "bin/AUX.exe", "check", invalid(R"("bin/AUX.exe")")},
      {"delete a device", {}, {"LPT1"}, "bin/client", "check", invalid(R"("LPT1")")},
      {"names differing only in case",
       {"data/Keep.txt"},
       {},
       "bin/client",
       "check",
       invalid(R"("data/Keep.txt": names the same file as "data/keep.txt" on Windows)")},
      // Long names and paths fail on the disk, inside the folder.
      {"name past NAME_MAX",
       {"data/" + kLongName},
       {},
       "bin/client",
       "update",
       "disk: File name too long"},
      fine("name at NAME_MAX", {"data/" + kLongest}),
      {"path past PATH_MAX", {kDeep}, {}, "bin/client", "update", "disk: File name too long"},
      // Names that are legal but look like something else stay inside.
      fine("bookkeeping name further down", {"data/.norwen/index.json", "data/.NORWEN"}),
      fine("dots and empty names", {"data/./x.txt", "data//y.txt", "z.txt/", ".. .txt"}),
      fine("temporary suffix", {"data/keep.txt.norwen-part"}),
      // The delete list.
      {"delete the index",
       {},
       {".norwen/index.json"},
       "bin/client",
       "check",
       invalid(R"(".norwen/index.json")")},
      {"delete the index, upper case",
       {},
       {".Norwen/index.json"},
       "bin/client",
       "check",
       invalid(R"(".Norwen/index.json")")},
      {"delete the bookkeeping folder",
       {},
       {".norwen"},
       "bin/client",
       "check",
       invalid(R"(".norwen")")},
      {"delete outside",
       {},
       {"../../outside/victim.txt"},
       "bin/client",
       "check",
       invalid(R"("../../outside/victim.txt")")},
      {"delete absolute",
       {},
       {"@/outside/victim.txt"},
       "bin/client",
       "check",
       invalid(R"("@/outside/victim.txt")")},
      {"delete the install folder", {}, {"."}, "bin/client", "check", invalid(R"(".")")},
      {"delete empty", {}, {""}, "bin/client", "check", invalid(R"("")")},
      fine("delete folders", {}, {"data", "bin/", "data/sub"}),
      // The program to start.
      {"launch outside",
       {},
       {},
       "../../outside/victim.sh",
       "check",
       invalid(R"("../../outside/victim.sh")")},
      {"launch absolute", {}, {}, "/bin/sh", "check", invalid(R"("/bin/sh")")},
      {"launch the index",
       {},
       {},
       ".norwen/index.json",
       "check",
       invalid(R"(".norwen/index.json")")},
  };
}

// A NUL would cut a name short at the system call, so it is refused.
std::vector<Case> nul_cases() {
  return {
      {"nul", {"data/a\0b"s}, {}, "bin/client", "check", invalid(R"("data/a\0b")")},
      {"nul hiding the bookkeeping folder",
       {".norwen\0/index.json"s},
       {},
       "bin/client",
       "check",
       invalid(R"(".norwen\0/index.json")")},
      {"nul in the delete list",
       {},
       {".norwen/index.json\0.txt"s},
       "bin/client",
       "check",
       invalid(R"(".norwen/index.json\0.txt")")},
      {"nul in the launch path",
       {},
       {},
       "bin/client\0/x"s,
       "check",
       invalid(R"("bin/client\0/x")")},
  };
}

// A sandbox: the install folder two levels down, with files around it that
// a hostile release would like to reach.
class HostileRelease : public ::testing::Test {
 protected:
  HostileRelease()
      : install(tmp.path() / "home" / "install"),
        root_env("NORWEN_MANIFEST_ROOT", release.root()),
        dir_env("NORWEN_INSTALL_DIR", install.string()) {
    write_file(tmp.path() / "outside" / "victim.txt", "not yours");
    write_file(tmp.path() / "outside" / "victim.sh", "#!/bin/sh\nexit 3\n");
    write_file(tmp.path() / "outside" / ".norwen" / "index.json", "{}");
    write_file(tmp.path() / "home" / "escape.txt.keep", "beside the install folder");
    fs::create_directories(tmp.path() / "home" / "empty");
  }

  // A first, benign release, so that there is an index and data to aim at.
  void install_first_release() {
    release.add("bin/client", kClient);
    release.add("data/keep.txt", "keep");
    release.add("data/sub/deep.txt", "deep");
    release.publish("1.0");
    const CliRun r = run_cli({"check", "update"});
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // norwenctl's answer lines.
  static std::vector<json> answers(const CliRun& r) {
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // Publishes `c` on top of the benign release, runs `check update play`
  // and checks the outcome and everything around the install folder.
  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    const fs::path sandbox = tmp.path();
    // Each case starts from the benign release.
    release.clear_files();
    release.add("bin/client", kClient);
    release.add("data/keep.txt", "keep");
    release.add("data/sub/deep.txt", "deep");
    for (const std::string& path : c.files) {
      release.add(expand(path, sandbox), "hostile " + std::to_string(serial++));
    }
    std::vector<std::string> obsolete;
    for (const std::string& path : c.obsolete) obsolete.push_back(expand(path, sandbox));
    release.set_obsolete(obsolete);
    release.set_launch(expand(c.launch, sandbox));
    release.publish("2.0");

    const TreeSnapshot before = snapshot_tree(sandbox, {install});
    const CliRun r = run_cli({"check", "update", "play"});
    const std::vector<json> lines = answers(r);
    EXPECT_EQ(tree_changes(before, snapshot_tree(sandbox, {install})), "");

    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      // Everything landed inside, and a new check finds nothing to do.
      const CliRun again = run_cli({"check"});
      ASSERT_EQ(again.status, 0) << again.out;
      EXPECT_EQ(answers(again)[0]["value"]["neededFiles"], 0) << again.out;
    } else {
      EXPECT_EQ(r.status, 1);
      ASSERT_FALSE(lines.empty());
      const json failed = {
          {"command", c.failing}, {"ok", false}, {"error", expand(c.error, sandbox)}};
      EXPECT_EQ(lines.back(), failed) << r.out;
    }
    // The bookkeeping folder holds the index alone, and it parses.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install / ".norwen")) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"index.json"});
    EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
    // The first release's files are still in place: no case removed or
    // replaced them.
    EXPECT_TRUE(fs::is_regular_file(install / "bin/client"));
    EXPECT_EQ(read_file(install / "data/keep.txt"), "keep");
  }

  int serial = 0;

  TempDir tmp;
  fs::path install;
  ReleaseServer release;
  ScopedEnv root_env;
  ScopedEnv dir_env;
};

TEST_F(HostileRelease, EachIsRefusedOrStaysInside) {
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  for (const Case& c : cases()) run_case(c);
}

TEST_F(HostileRelease, ANulInAPathIsRefused) {
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  for (const Case& c : nul_cases()) run_case(c);
}

TEST_F(HostileRelease, TwoFilesSharingATemporaryNameStayApart) {
  // "a.norwen-part" is both a file of the release and the temporary name of
  // "a". While "a" is slow to arrive, the other is fast: it must not be
  // renamed onto the temporary file that "a" is still writing, which "a"
  // would then rename into place as its own. Equal sizes, so that a mix-up
  // would pass a size test.
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  const std::string slow = "first content";
  release.add("data/a", slow);
  release.add("data/a.norwen-part", "other content");
  release.publish("2.0");
  release.set_fault([&](const Request&, Response& r) {
    if (r.body == slow) {
      r.stall_after_bytes = 4;
      r.stall_for = 300ms;
    }
  });
  const CliRun r = run_cli({"check", "update", "check"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(install_mismatch(install, release.contents()), "");
  EXPECT_EQ(install_problems(install, false), std::vector<std::string>{});
  EXPECT_EQ(answers(r)[2]["value"]["neededFiles"], 0) << r.out;
}

TEST_F(HostileRelease, NamesUpToNameMaxInstallAndCheckClean) {
  // The temporary file beside a target would pass NAME_MAX for names longer
  // than 243 bytes; those download under a shortened temporary name. Two
  // names that share all but their last bytes must not share one, and a cut
  // must not split a UTF-8 character. A release may name a file like a
  // temporary one, and it stays a file like any other.
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  std::string accents = "x";  // so that the cut falls inside a character
  while (accents.size() + 2 <= 255) accents += "\xC3\xA9";  // é
  const std::string shared = repeat("s", 250);
  const std::vector<std::string> names = {
      repeat("a", 243), repeat("b", 244), kLongest,         accents,
      shared + "one11", shared + "two22", repeat("c", 243), repeat("c", 243) + ".norwen-part"};
  for (const std::string& name : names) {
    ASSERT_LE(name.size(), 255u);
    release.add("data/" + name, "content of " + name);
  }
  release.publish("2.0");

  const CliRun r = run_cli({"check", "update", "check"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(answers(r)[2]["value"]["neededFiles"], 0) << r.out;
  EXPECT_EQ(install_mismatch(install, release.contents()), "");
  // Nothing in the folder but the release's files: no temporary file stays.
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(install / "data")) {
    if (e.is_regular_file()) found.insert(e.path().filename().string());
  }
  std::set<std::string> expected = {"keep.txt"};
  for (const std::string& name : names) expected.insert(name);
  EXPECT_EQ(found, expected);
}

TEST_F(HostileRelease, OnePathListedTwiceNeverLeavesAFalseIndexEntry) {
  // Spellings of one target with different contents of one size: whichever
  // is written last, the index must not vouch for the others' digests. A
  // slow file keeps the run going past the second in which they were
  // written, so that the index is not younger than their entries.
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  release.add("data/twice.txt", "content A");
  release.add("data//twice.txt", "content B");
  release.add("data/./twice.txt", "content C");
  const std::string slow(3000, 's');
  release.add("data/slow.bin", slow);
  release.publish("2.0");
  release.set_fault([&](const Request&, Response& r) {
    if (r.body == slow) {
      r.trickle_bytes = 100;
      r.trickle_interval = 50ms;
    }
  });
  const CliRun r = run_cli({"check", "update"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(install_problems(install, true), std::vector<std::string>{});
}

TEST_F(HostileRelease, APlayersLinkedDataFolderKeepsWorking) {
  // The player moved the data folder to another disk and left a link.
  ASSERT_NO_FATAL_FAILURE(install_first_release());
  const fs::path moved = tmp.path() / "other-disk" / "data";
  fs::create_directories(moved.parent_path());
  fs::rename(install / "data", moved);
  fs::create_directory_symlink(moved, install / "data");

  CliRun r = run_cli({"check"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(answers(r)[0]["value"]["neededFiles"], 0) << r.out;

  // A new release changes, adds and deletes files behind the link.
  release.add("data/keep.txt", "kept, version two");
  release.add("data/new/added.txt", "added");
  release.add("data/sub/deep.txt", "deep");
  write_file(moved / "old.txt", "obsolete");
  release.set_obsolete({"data/old.txt"});
  release.publish("2.0");
  const TreeSnapshot before = snapshot_tree(tmp.path(), {install, moved});
  r = run_cli({"check", "update", "play", "check"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(answers(r)[3]["value"]["neededFiles"], 0) << r.out;
  EXPECT_EQ(tree_changes(before, snapshot_tree(tmp.path(), {install, moved})), "");

  EXPECT_TRUE(fs::is_symlink(install / "data"));
  EXPECT_EQ(read_file(moved / "keep.txt"), "kept, version two");
  EXPECT_EQ(read_file(moved / "new/added.txt"), "added");
  EXPECT_FALSE(fs::exists(moved / "old.txt"));
  EXPECT_EQ(install_problems(install, true), std::vector<std::string>{});
}

}  // namespace
}  // namespace norwen::testing
