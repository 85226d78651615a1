/*
 * Tests what norwenctl promises a calling script: its exit status, the JSON answers on standard
 * output and the text on standard error. Every run goes through the local run_cli, and settings
 * reach it as arguments or as environment variables held by ScopedEnv objects. The tests tell
 * three outcomes apart: 2 for a command line that is refused, 1 for a command that fails, 0 for
 * success. The plain tests need no release; those on VerboseTest compare the reported requests
 * with what a ReleaseServer serves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "support/cli_support.h"
#include "support/loopback_server.h"
#include "support/release_support.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using testing::CliRun;

// Hides testing::run_cli behind the same arguments plus a 300 ms total metadata timeout, so that a
// test does not sit through a long wait.
CliRun run_cli(const std::vector<std::string>& args) {
  EngineOptions options;
  options.metadata_total_timeout = std::chrono::milliseconds(300);
  return testing::run_cli(args, options);
}

// Counts line ends, not lines: "a\nb" gives 1, as the unfinished last line is left out.
int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// In the last case a valid check comes before the bad option, and standard output must still be
// empty: the whole command line is judged before the first command runs.
TEST(Norwenctl, UsageErrorsExitTwoAndRunNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--events"}, {"--bogus", "check"}, {"check", "-x"}}) {
    // The first case has no arguments, so args[0] may only be read after the empty() test.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const CliRun r = run_cli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("norwenctl --help"), std::string::npos);
  }
}

// Each message names its source, the option or the variable, and quotes the value as given. "-1"
// is taken as the option's value, not as another option, and "--limit-rate=" (an empty value) is
// told apart from a final "--limit-rate" with no value at all.
TEST(Norwenctl, ADownloadLimitThatCannotBeReadIsAUsageError) {
  constexpr const char* kNotARate = "not bytes per second (a number, then K, M, G or nothing)";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> variable;  // NORWEN_DOWNLOAD_LIMIT
    std::string message;
  } cases[] = {
      {{"--limit-rate", "10X", "check"},
       std::nullopt,
       std::string("--limit-rate \"10X\": ") + kNotARate},
      {{"--limit-rate", "-1", "check"},
       std::nullopt,
       std::string("--limit-rate \"-1\": ") + kNotARate},
      {{"--limit-rate=", "check"}, std::nullopt, "--limit-rate \"\": empty"},
      {{"--limit-rate", "1K", "check"},
       std::nullopt,
       "--limit-rate \"1K\": below the smallest limit, 64K (0 means none)"},
      {{"check", "--limit-rate"}, std::nullopt, "--limit-rate needs a rate"},
      {{"check"}, "2 MB", std::string("NORWEN_DOWNLOAD_LIMIT \"2 MB\": ") + kNotARate},
      // A good variable does not excuse a bad option.
      {{"--limit-rate=99999999999G", "check"}, "1M", "--limit-rate \"99999999999G\": too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::ScopedEnv limit("NORWEN_DOWNLOAD_LIMIT", c.variable);
    const CliRun r = run_cli(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The whole text is compared, so a second complaint or a stray log line fails the case too.
    EXPECT_EQ(r.err, "norwenctl: " + c.message + "\n(try norwenctl --help)\n");
  }
}

TEST(Norwenctl, TheLimitOptionOverridesABadVariable) {
  // The run goes on to the check, which fails on its own account.
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", "");
  testing::ScopedEnv limit("NORWEN_DOWNLOAD_LIMIT", "10X");
  // Status 1 instead of 2 shows that the variable's 10X was not held against the run. The rates
  // cover 0, which is exempt from the 64K minimum, and a fraction.
  for (const char* rate : {"0", "1.5M"}) {
    SCOPED_TRACE(rate);
    const CliRun r = run_cli({"--limit-rate", rate, "check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("{\"command\":\"check\",\"ok\":false,")) << r.out;
  }
}

TEST(Norwenctl, HelpExplainsCommandsAndExitStatus) {
  const CliRun r = run_cli({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"check", "update", "play", "server_status", "open_install_dir",
                           "--events", "--verbose", "--limit-rate", "NORWEN_DOWNLOAD_LIMIT",
                           "Exit status", "NORWEN_INSTALL_DIR", "placeholder"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

// Command names are case-sensitive. An unknown one is answered in JSON with status 1, not treated
// as a usage error, and the exact match shows that the valid check after it gave no answer.
TEST(Norwenctl, UnknownCommandGetsTheFrontEndsErrorAndStops) {
  const CliRun r = run_cli({"Check", "check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      "{\"command\":\"Check\",\"ok\":false,\"error\":\"norwenctl: unknown command Check\"}\n");
}

TEST(Norwenctl, StopsAtTheFirstFailure) {
  testing::ScopedEnv root("NORWEN_MANIFEST_ROOT", "");
  const CliRun r = run_cli({"check", "play", "update"});
  EXPECT_EQ(r.status, 1);
  // One answer for three commands: play and update were not tried after check failed.
  ASSERT_EQ(count_lines(r.out), 1);
  EXPECT_TRUE(r.out.starts_with("{\"command\":\"check\",\"ok\":false,\"error\":\"")) << r.out;
}

// A release root, an install folder and no proxy, all through the
// environment, as in production.
class VerboseTest : public ::testing::Test {
 protected:
  // The root is set with a trailing slash while the expected addresses have a single one, so these
  // tests also fail if joining the two doubles it.
  VerboseTest()
      : root_env_("NORWEN_MANIFEST_ROOT", release_.root() + "/"),
        install_env_("NORWEN_INSTALL_DIR", (dir_.path() / "client").string()),
        key_env_("NORWEN_RELEASE_KEY", "") {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      proxies_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
  }

  std::string manifest_url() const { return release_.root() + "/windows/manifest.json"; }

  // Declaration order matters: root_env_ and install_env_ are initialised from release_ and dir_,
  // which must be constructed first and are destroyed after them.
  testing::ReleaseServer release_;
  testing::TempDir dir_;
  testing::ScopedEnv root_env_;
  testing::ScopedEnv install_env_;
  testing::ScopedEnv key_env_;
  // Held by pointer, so that growing the vector moves pointers and leaves each ScopedEnv where it
  // is.
  std::vector<std::unique_ptr<testing::ScopedEnv>> proxies_;
};

// Nothing has been published, so the manifest request itself gets the 404. The option may add to
// standard error only.
TEST_F(VerboseTest, TellsTheAddressThatAnsweredNotFound) {
  const CliRun quiet = run_cli({"check"});
  const CliRun verbose = run_cli({"--verbose", "check"});
  for (const CliRun* r : {&quiet, &verbose}) {
    EXPECT_EQ(r->status, 1);
    // The answer itself is the same either way.
    EXPECT_EQ(r->out,
              "{\"command\":\"check\",\"ok\":false,\"error\":\"network: HTTP 404 Not Found for "
              "manifest\"}\n");
  }
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(verbose.err, "GET " + manifest_url() + " -> 404 Not Found\n");
}

TEST_F(VerboseTest, TellsEveryDownloadAndTheStatusDocument) {
  release_.add("bin/client", "#!/bin/sh\n");
  release_.add("data/a.pak", std::string(5000, 'a'));
  release_.set_status_url(release_.server().url("/status"));
  release_.server().on("/status", testing::Response::text(200, R"({"online":true})"));
  release_.publish("1.0");
  const CliRun r = run_cli({"--verbose", "check", "update", "server_status"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines;
  // Splits at each line end; text after the last one would be dropped.
  for (std::size_t start = 0, end; (end = r.err.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(r.err.substr(start, end - start));
  }
  // A single manifest line, though both check and update run: update works from the manifest that
  // check fetched.
  std::vector<std::string> expected = {
      "GET " + manifest_url() + " -> 200 OK",
      "GET " + release_.server().url("/status") + " -> 200 OK",
  };
  for (const auto& [path, content] : release_.contents()) {
    // An object's address is its content's digest, in a folder named by the first two digits:
    // ab12... is at files/ab/ab12...
    const std::string digest = testing::sha256_hex(content);
    expected.push_back("GET " + release_.root() + "/windows/files/" + digest.substr(0, 2) + "/" +
                       digest + " -> 200 OK");
  }
  // The downloads run side by side; the manifest comes first, the status
  // document last.
  ASSERT_EQ(lines.size(), expected.size()) << r.err;
  // First and last are checked before sorting, which loses the order of arrival. The size check
  // above guarantees at least two lines here.
  EXPECT_EQ(lines.front(), expected[0]);
  EXPECT_EQ(lines.back(), expected[1]);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace norwen
