// Where the manifest and the file contents are fetched from.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace norwen {

// The environment variable that overrides the built-in manifest root.
inline constexpr const char* kManifestRootVariable = "NORWEN_MANIFEST_ROOT";

// The manifest root: NORWEN_MANIFEST_ROOT when set and valid UTF-8, else
// "https://" + the website host + "/launcher/"; one "/" appended when it
// does not end with one. Read anew on every call.
std::string manifest_root();

// The manifest address (an href): kManifestPath resolved against the
// manifest root. Fails with `bad_manifest: <address error text>`.
Result<std::string> manifest_address();

// The download base: `files_base` resolved against the manifest address.
// Fails with `bad_manifest: <address error text>`.
Result<url::Url> download_base(std::string_view files_base, std::string_view manifest_address);

// The address of a file's content: its object_path resolved against the
// download base. Fails
// with `bad_manifest: <address error text>`.
Result<std::string> file_address(const url::Url& download_base, std::string_view sha256);

}  // namespace norwen
