// The release serial: an integer member of a signed manifest, one more than
// the serial of the release it follows, so that a launcher can tell an older
// signed release from a newer one and refuse to go back. And its expiry, so
// that a network cannot keep serving one validly signed release forever.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"
#include "release/manifest.h"

namespace norwen {

// The serial of a signed manifest. Fails with "bad_manifest: signed manifest
// has no serial".
Result<std::uint64_t> signed_serial(const Manifest& manifest);

// Refuses a release older than the newest one already accepted: fails with
// "bad_manifest: manifest serial <serial> is older than serial <accepted>
// accepted before". Equal serials pass (the same release checked again).
Status refuse_rollback(std::optional<std::uint64_t> accepted, std::uint64_t serial);

// The serial of the release published after one with `previous` (nothing:
// the first release): previous + 1, starting at 1. Fails with "bad_manifest:
// serial <previous> has no successor" at the largest serial.
Result<std::uint64_t> next_serial(std::optional<std::uint64_t> previous);

// Refuses a signed manifest whose `expires` time is not after `now` (seconds
// since 1970 UTC): fails with "bad_manifest: manifest expired at <expires>".
// A manifest without `expires` never expires. The time must have passed
// validate_manifest.
Status refuse_expired(const Manifest& manifest, std::int64_t now);

}  // namespace norwen
