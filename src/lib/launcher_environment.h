// What the launcher takes from its environment: where the game client is
// installed and where its release is published. The one place that reads
// the launcher's own variables.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace norwen {

// The variables that override the defaults.
inline constexpr const char* kInstallDirVariable = "NORWEN_INSTALL_DIR";
inline constexpr const char* kManifestRootVariable = "NORWEN_MANIFEST_ROOT";

// $NORWEN_INSTALL_DIR unchanged when it is set and valid UTF-8, otherwise the
// local data folder followed by "Norwen/client". Fails with
// "disk: no local data dir". Never touches the file system.
Result<std::filesystem::path> install_dir();

// The manifest root: $NORWEN_MANIFEST_ROOT when set and valid UTF-8, else
// "https://" + the website host + "/launcher/"; one "/" appended when it
// does not end with one. Read anew on every call.
std::string manifest_root();

}  // namespace norwen
