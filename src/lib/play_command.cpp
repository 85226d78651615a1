#include "lib/commands.h"

namespace norwen {

// Not built yet: answers an error so that no caller mistakes it for success.
Result<std::string> play_command(CommandContext&) {
  return Error(ErrorCode::disk, "play is not available in this build yet");
}

}  // namespace norwen
