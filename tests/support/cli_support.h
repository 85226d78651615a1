// norwenctl run in-process, for the tests of the command-line front ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "updater/engine_options.h"

namespace norwen::testing {

// norwenctl, through capture_cli.
CliRun run_cli(const std::vector<std::string>& args, const EngineOptions& options = {});
// norwen-publish, through capture_cli.
CliRun run_publish(const std::vector<std::string>& args);

// `check update` with free space reported as exactly `needed` and one byte
// less: the room check must pass the one and refuse the other with its
// error; `after_refusal` then checks that nothing was touched.
void expect_room_edge(EngineOptions& options, std::uint64_t needed,
                      const std::function<void()>& after_refusal);

// The norwenctl program as a child process, with a file size limit when
// `file_limit` is given. Its standard output goes through a pipe (which no
// file limit shortens), standard error is dropped.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};
Child spawn_norwenctl(const std::vector<std::string>& args,
                      std::optional<rlim_t> file_limit = std::nullopt);
// Reads the child's output to its end, then reaps it: its wait status and
// what it wrote.
std::pair<int, std::string> finish(const Child& child);

}  // namespace norwen::testing
