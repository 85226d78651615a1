#include <filesystem>
#include <system_error>

#include "lib/commands.h"
#include "lib/launcher_environment.h"
#include "platform/process.h"
#include "release/install_path.h"

namespace norwen {

Result<std::string> play_command(CommandContext& ctx) {
  // Held until the client runs and the window was asked to minimise, so
  // that no update can begin between these guards and the start.
  LauncherState::Guard state = ctx.state.lock();
  if (state->updating) return busy_error();
  if (!state->remote) return not_checked_error();
  if (state->pending && !state->pending->files.empty()) return needs_update_error();

  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path folder, install_dir());
  const Manifest& manifest = state->remote->manifest;
  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path relative,
                          safe_relative_path(manifest.launch));

  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::absolute(folder / relative, ec);
  if (ec) return Error(ErrorCode::launch, (folder / relative).string() + ": " + ec.message());

  // Downloads carry no execute permission; the release names this file as
  // the program, so it alone gets one.
  if (auto made = platform::make_owner_executable(executable); !made) {
    return platform::to_error(ErrorCode::launch, made.error());
  }
  if (auto started = platform::spawn_detached(executable, manifest.args, folder); !started) {
    return platform::to_error(ErrorCode::launch, started.error());
  }
  // Without a window labelled "main" (the command line) there is nothing to
  // minimise; the client runs either way.
  (void)ctx.app.minimize_window("main");
  return std::string("null");
}

}  // namespace norwen
