// norwenctl run in-process, for the tests of the command-line front ends.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"
#include "updater/engine_options.h"

namespace norwen::testing {

// norwenctl, through capture_cli.
CliRun run_cli(const std::vector<std::string>& args, const EngineOptions& options = {});

}  // namespace norwen::testing
