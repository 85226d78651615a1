// Fetching the release manifest and the rules it must pass before use.
#pragma once

#include <string>

#include "lib/engine_options.h"
#include "lib/manifest.h"
#include "lib/result.h"

namespace norwen {

// GETs the manifest at `address` with a fresh metadata client, tests the
// status, reads and parses the whole body and validates it. Fails with
// "network: <description>" when the request cannot be sent, "network: HTTP
// <status> for manifest" outside 200-299, "bad_manifest: <description>" when
// the body cannot be read, "bad_manifest: error decoding response body" when
// it is no manifest, or the error of validate_manifest.
Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options);

// Checks the rules in order; the first broken one fails: format 1 only
// ("launcher_outdated: manifest format <n>"), `launch`, then each file's
// path and digest ("bad_manifest: invalid sha256 for <path>"), then each
// `delete` entry (paths fail as safe_relative_path does).
Status validate_manifest(const Manifest& manifest);

}  // namespace norwen
