// Fetching the release manifest and the rules it must pass before use.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "updater/engine_options.h"

namespace norwen {

// GETs the manifest at `address` with a fresh metadata client, tests the
// status, reads and parses the whole body and validates it. Fails with
// "network: <description>" when the request cannot be sent, "network: HTTP
// <status> for manifest" outside 200-299, "bad_manifest: <description>" when
// the body cannot be read or passes options.manifest_body_limit,
// "bad_manifest: error decoding response body" when it is no manifest, or the
// error of validate_manifest.
//
// With a release `key`, the signature is fetched by the same client from
// signature_address(address) once the manifest's body is in, and checked
// over the exact bytes received before they are read as a manifest; a
// manifest that passes must carry a serial. Fails, besides, with "network:
// <description>" when that request cannot be sent, "bad_manifest: manifest
// signature missing (HTTP <status>)" outside 200-299, "bad_manifest:
// manifest signature: <description>" when its body cannot be read or passes
// a few KiB, the errors of verify_manifest_signature, and signed_serial's.
Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                const std::optional<ReleaseKey>& key = std::nullopt);

}  // namespace norwen
