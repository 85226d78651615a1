// Where the manifest and the file contents are fetched from.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace norwen {

// The manifest address (an href): kManifestPath resolved against
// `manifest_root`. Fails with `bad_manifest: <address error text>`.
Result<std::string> manifest_address(std::string_view manifest_root);

// The download base: `files_base` resolved against the manifest address.
// Fails with `bad_manifest: <address error text>`.
Result<url::Url> download_base(std::string_view files_base, std::string_view manifest_address);

// The address of a file's content: its object_path resolved against the
// download base. Fails with `bad_manifest: <address error text>`.
Result<std::string> file_address(const url::Url& download_base, std::string_view sha256);

}  // namespace norwen
