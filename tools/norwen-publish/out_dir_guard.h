// What a run holds on OUT_DIR from the moment it knows what it publishes to
// the end: the lock that keeps a second run out, the release live there, and
// what the run may put over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/ed25519.h"
#include "platform/file_lock.h"
#include "release/manifest.h"

namespace norwen::publish {

// The lock file's name in OUT_DIR.
inline constexpr std::string_view kLockFileName = ".norwen-publish.lock";

struct OutDirGuard {
  platform::FileLock lock;  // held until the guard goes away
  std::optional<Manifest> live;
  std::optional<std::uint64_t> serial;  // the new manifest's; nothing when unsigned
  std::optional<platform::Ed25519PrivateKey> key;
};

// Loads the key when `sign` names one; creates OUT_DIR when missing and
// locks it, refusing at once, with `disk: <OUT_DIR> is being published by
// another run of norwen-publish`, when another run holds it; then reads the
// live manifest and takes the new serial from serial_for_run. A live
// manifest that cannot be read is refused (`bad_manifest: the live manifest
// <file> cannot be read: <why>`) when the run signs or has a `previous`,
// and disregarded otherwise, as before there were serials.
Result<OutDirGuard> guard_out_dir(const std::filesystem::path& out_dir,
                                  const std::optional<Manifest>& previous,
                                  const std::optional<std::filesystem::path>& sign);

}  // namespace norwen::publish
