#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/commands.h"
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

  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path folder, ctx.settings.install_dir);
  const Manifest& manifest = state->remote->manifest;
  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path relative,
                          safe_relative_path(manifest.launch));
  // Only the manifest's files were verified; a launch target outside them
  // could be anything at all, so it is not started.
  if (std::none_of(manifest.files.begin(), manifest.files.end(), [&](ManifestFileView file) {
        return same_install_path(file.path, manifest.launch);
      })) {
    return Error(ErrorCode::bad_manifest, "launch target " + quoted_literal(manifest.launch) +
                                              " is not one of the manifest's files");
  }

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
