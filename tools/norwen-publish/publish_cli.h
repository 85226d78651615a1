// norwen-publish: a build folder turned into a release the launcher installs.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace norwen::publish {

// Runs norwen-publish with `args` (argv without the program name), writing the
// summary to `out` and errors, notes and the progress bar to `err` (the bar
// only when `err` is a terminal). Returns the exit status: 0 published, 1
// refused or failed, 2 usage error.
int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace norwen::publish
