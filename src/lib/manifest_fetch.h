// Fetching the release manifest and the rules it must pass before use.
#pragma once

#include <string>

#include "base/result.h"
#include "release/manifest.h"
#include "updater/engine_options.h"

namespace norwen {

// GETs the manifest at `address` with a fresh metadata client, tests the
// status, reads and parses the whole body and validates it. Fails with
// "network: <description>" when the request cannot be sent, "network: HTTP
// <status> for manifest" outside 200-299, "bad_manifest: <description>" when
// the body cannot be read or passes options.manifest_body_limit,
// "bad_manifest: error decoding response body" when it is no manifest, or the
// error of validate_manifest.
Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options);

}  // namespace norwen
