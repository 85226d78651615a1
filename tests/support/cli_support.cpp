#include "support/cli_support.h"

#include "cli.h"

namespace norwen::testing {

CliRun run_cli(const std::vector<std::string>& args, const EngineOptions& options) {
  return capture_cli(
      [&](std::FILE* out, std::FILE* err) { return cli::run(args, out, err, options); });
}

}  // namespace norwen::testing
