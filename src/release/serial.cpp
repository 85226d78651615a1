/*
 * Decides by serial and expiry whether a signed manifest may be accepted, and numbers the next
 * release. Nothing is stored here: the caller supplies the accepted serial, the previous one and
 * the clock.
 */
#include "release/serial.h"

#include <limits>
#include <string>

#include "release/utc_time.h"

namespace norwen {

Result<std::uint64_t> signed_serial(const Manifest& manifest) {
  if (!manifest.serial) return Error(ErrorCode::bad_manifest, "signed manifest has no serial");
  return *manifest.serial;
}

Status refuse_rollback(std::optional<std::uint64_t> accepted, std::uint64_t serial) {
  if (accepted && serial < *accepted) {
    return Error(ErrorCode::bad_manifest, "manifest serial " + std::to_string(serial) +
                                              " is older than serial " + std::to_string(*accepted) +
                                              " accepted before");
  }
  return {};
}

Result<std::uint64_t> next_serial(std::optional<std::uint64_t> previous) {
  if (!previous) return std::uint64_t{1};
  // Adding 1 here would wrap to 0, a serial that counts as older than any other.
  if (*previous == std::numeric_limits<std::uint64_t>::max()) {
    return Error(ErrorCode::bad_manifest,
                 "serial " + std::to_string(*previous) + " has no successor");
  }
  return *previous + 1;
}

Status refuse_expired(const Manifest& manifest, std::int64_t now) {
  if (!manifest.expires) return {};
  const std::optional<std::int64_t> expires = parse_utc_time(*manifest.expires);
  // A time that does not parse counts as expired, and so does `now` equal to `expires`.
  if (expires && now < *expires) return {};
  return Error(ErrorCode::bad_manifest, "manifest expired at " + *manifest.expires);
}

}  // namespace norwen
