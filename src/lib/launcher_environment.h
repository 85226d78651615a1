// What the launcher takes from its environment: where the game client is
// installed, where its release is published and the key it must be signed
// with. The one place that reads the launcher's own variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "release/signature.h"

namespace norwen {

// The variables that override the defaults.
inline constexpr const char* kInstallDirVariable = "NORWEN_INSTALL_DIR";
inline constexpr const char* kManifestRootVariable = "NORWEN_MANIFEST_ROOT";
inline constexpr const char* kReleaseKeyVariable = "NORWEN_RELEASE_KEY";

// $NORWEN_INSTALL_DIR unchanged when it is set and valid UTF-8, otherwise the
// local data folder followed by "Norwen/client". Fails with
// "disk: no local data dir". Never touches the file system.
Result<std::filesystem::path> install_dir();

// The manifest root: $NORWEN_MANIFEST_ROOT when set and valid UTF-8, else
// "https://" + the website host + "/launcher/"; one "/" appended when it
// does not end with one. Read anew on every call.
std::string manifest_root();

// The public key that releases must be signed with: $NORWEN_RELEASE_KEY when
// it is set and valid UTF-8 (the empty text meaning none), otherwise the key
// built in; nothing when neither names one, and releases are then taken
// unsigned. Fails with "bad_manifest: NORWEN_RELEASE_KEY is not 32 bytes of
// base64" (or "release key built in is not ..."), and with "bad_manifest:
// NORWEN_RELEASE_KEY is <ed25519_key_flaw's reason>" for a key of small order
// or in non-canonical form, so that a key given wrong never turns
// verification off or lets anyone sign. Read anew on every call.
Result<std::optional<ReleaseKey>> release_key();

}  // namespace norwen
