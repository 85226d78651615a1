// Fetching the release manifest and the rules it must pass before use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "release/manifest.h"
#include "release/signature.h"
#include "updater/engine_options.h"
#include "updater/kept_manifest.h"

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
//
// A 304 to this unconditional request comes from a confused cache on the
// way: the request is made once more, asking caches to look again, and a
// second 304 fails as any status outside 200-299.
//
// The requests' total limits run on `clock`.
Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                const std::optional<ReleaseKey>& key = std::nullopt,
                                const Clock& clock = steady_clock());

// A manifest a check fetched or revalidated, and the change that keeps it in
// the install folder for the next check: commit it once the check has
// accepted the manifest.
struct FetchedManifest {
  Manifest manifest;
  KeptManifestChange keep;
};

// fetch_manifest for the install folder `install_dir`, asking conditionally
// about the manifest kept there from `address` (If-None-Match,
// If-Modified-Since). On 304 the kept copy is read, verified with `key` and
// validated exactly as a fresh one; a kept copy that is missing, damaged or
// refused, or a signature kept that does not verify, is fetched in full
// instead, and its errors are then those of fetch_manifest.
Result<FetchedManifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                       const std::optional<ReleaseKey>& key,
                                       const std::filesystem::path& install_dir,
                                       const Clock& clock = steady_clock());

}  // namespace norwen
