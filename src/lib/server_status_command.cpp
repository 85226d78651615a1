#include "lib/commands.h"

namespace norwen {

// Not built yet: answers an error so that no caller mistakes it for success.
Result<std::string> server_status_command(CommandContext&) {
  return Error(ErrorCode::disk, "server_status is not available in this build yet");
}

}  // namespace norwen
