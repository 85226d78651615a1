#include <gtest/gtest.h>

#include "cli.h"
#include "support/cli_support.h"
#include "support/test_support.h"

namespace norwen {
namespace {

using testing::CliRun;

CliRun run_cli(const std::vector<std::string>& args) {
  EngineOptions options;
  options.metadata_total_timeout = std::chrono::milliseconds(300);
  return testing::run_cli(args, options);
}

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(Norwenctl, UsageErrorsExitTwoAndRunNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--events"}, {"--bogus", "check"}, {"check", "-x"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const CliRun r = run_cli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("norwenctl --help"), std::string::npos);
  }
}

TEST(Norwenctl, HelpExplainsCommandsAndExitStatus) {
  const CliRun r = run_cli({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word : {"check", "update", "play", "server_status", "open_install_dir",
                           "--events", "Exit status", "NORWEN_INSTALL_DIR", "placeholder"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
}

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
  ASSERT_EQ(count_lines(r.out), 1);
  EXPECT_TRUE(r.out.starts_with("{\"command\":\"check\",\"ok\":false,\"error\":\"")) << r.out;
}

}  // namespace
}  // namespace norwen
