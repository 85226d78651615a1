// Where the game client is installed.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace norwen {

// $NORWEN_INSTALL_DIR unchanged when it is set and valid UTF-8, otherwise the
// local data folder followed by "Norwen/client". Fails with
// "disk: no local data dir". Never touches the file system.
Result<std::filesystem::path> install_dir();

}  // namespace norwen
