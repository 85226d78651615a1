// norwenctl: the launcher's commands without a window.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "lib/command_handler.h"

namespace norwen::cli {

// Runs norwenctl with `args` (argv without the program name), writing the
// answer lines to `out` and events or the progress bar to `err`. Returns the
// exit status: 0 all commands succeeded, 1 a command failed, 2 usage error.
// The launcher's settings are read from the environment once, as the run
// starts; `options` are the engine's knobs, which only tests change.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
        const EngineOptions& options = {});

}  // namespace norwen::cli
