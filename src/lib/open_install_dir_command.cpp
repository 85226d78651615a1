#include "lib/commands.h"

namespace norwen {

// Not built yet: answers an error so that no caller mistakes it for success.
Result<std::string> open_install_dir_command(CommandContext&) {
  return Error(ErrorCode::disk, "open_install_dir is not available in this build yet");
}

}  // namespace norwen
