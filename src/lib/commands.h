// The five commands the page can call. Each answers JSON text or an error.
#pragma once

#include <string>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/result.h"
#include "lib/app_handle.h"
#include "lib/launcher_environment.h"
#include "lib/launcher_state.h"
#include "lib/task_pool.h"
#include "updater/engine_options.h"

namespace norwen {

// What a command body gets from the handler. The clock and the settings are
// the commands' environment, as leveldb's Env is its engine's: everything a
// command times (its requests' limits, the retry pauses, the progress
// throttles) reads this clock, and the settings are read once, so that a
// test replaces both in one place.
struct CommandContext {
  LauncherState& state;
  AppHandle& app;
  Runtime& runtime;
  const EngineOptions& options;
  // Outlives every task of the context.
  const Clock& clock = steady_clock();
  // The launcher's settings, read once; a context made without them takes
  // the process environment's as it is when the context is made.
  LauncherSettings settings = read_launcher_settings();
};

// The launcher's own version, reported by check and sent in the User-Agent;
// it is the build's project version.
inline constexpr const char* kLauncherVersion = build_info::kLauncherVersion;

// The LauncherStatus record as JSON text.
Result<std::string> check_command(CommandContext& ctx);
// JSON null once the install matches the checked manifest.
Result<std::string> update_command(CommandContext& ctx);
// JSON null once the client has started.
Result<std::string> play_command(CommandContext& ctx);
// The game server's status document, re-encoded compactly.
Result<std::string> server_status_command(CommandContext& ctx);
// JSON null once the install folder exists and was handed to the opener.
Result<std::string> open_install_dir_command(CommandContext& ctx);

}  // namespace norwen
