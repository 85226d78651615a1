// norwenctl run in-process, for the tests of the command-line front ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "updater/engine_options.h"

namespace norwen::testing {

// norwenctl, through capture_cli.
CliRun run_cli(const std::vector<std::string>& args, const EngineOptions& options = {});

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
