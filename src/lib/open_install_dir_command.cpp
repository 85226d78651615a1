#include <filesystem>
#include <system_error>

#include "lib/commands.h"
#include "platform/opener.h"

namespace norwen {

// Takes no lock: creating folders that exist and showing them is harmless
// in every state, also while an update writes into the same folder.
Result<std::string> open_install_dir_command(CommandContext& ctx) {
  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path folder, ctx.settings.install_dir);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ErrorCode::disk, ec.message());
  // Runs on the window's thread, so it only starts the opener: the file
  // browser may take seconds to appear, and the window must keep drawing.
  if (auto opened = platform::open_path(folder, ctx.settings.opener); !opened) {
    return Error(ErrorCode::disk, opened.error());
  }
  return std::string("null");
}

}  // namespace norwen
