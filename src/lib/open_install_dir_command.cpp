#include <filesystem>
#include <system_error>

#include "lib/commands.h"
#include "lib/launcher_environment.h"
#include "platform/opener.h"

namespace norwen {

// Takes no lock: creating folders that exist and showing them is harmless
// in every state, also while an update writes into the same folder.
Result<std::string> open_install_dir_command(CommandContext& ctx) {
  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path folder, install_dir());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error(ErrorCode::disk, ec.message());
  if (auto opened = platform::open_path(folder, ctx.options.opener, ctx.options.opener_wait);
      !opened) {
    return Error(ErrorCode::disk, opened.error());
  }
  return std::string("null");
}

}  // namespace norwen
