// Where the game client is installed, and the release key it is updated
// under: the launcher's settings that its environment can override.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "release/signature.h"

namespace norwen {

// $NORWEN_INSTALL_DIR unchanged when it is set and valid UTF-8, otherwise the
// local data folder followed by "Norwen/client". Fails with
// "disk: no local data dir". Never touches the file system.
Result<std::filesystem::path> install_dir();

// The environment variable that overrides the built-in release key.
inline constexpr const char* kReleaseKeyVariable = "NORWEN_RELEASE_KEY";

// The public key that releases must be signed with: $NORWEN_RELEASE_KEY when
// it is set and valid UTF-8 (the empty text meaning none), otherwise the key
// built in; nothing when neither names one, and releases are then taken
// unsigned. Fails with "bad_manifest: NORWEN_RELEASE_KEY is not 32 bytes of
// base64" (or "release key built in is not ..."), so that a key given wrong
// never turns verification off. Read anew on every call.
Result<std::optional<ReleaseKey>> release_key();

}  // namespace norwen
