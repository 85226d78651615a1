/*
 * Prepares OUT_DIR for one publishing run: it loads the signing key, creates and locks the folder,
 * reads the live manifest and derives the new serial. The result owns the lock, so the caller must
 * keep it for as long as it writes there.
 */
#include "out_dir_guard.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/input_file.h"
#include "platform/memory.h"
#include "release/release_layout.h"
#include "release_signing.h"

namespace norwen::publish {
namespace {

namespace fs = std::filesystem;

// The live manifest, nothing when there is none, or why it cannot be used.
Result<std::optional<Manifest>, std::string> read_live(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) {
    // A missing manifest is a success with an empty value, so a first release into a new folder
    // can be signed.
    if (text.error().error_number == ENOENT) return std::optional<Manifest>();
    return text.error().text();
  }
  std::optional<Manifest> live = read_manifest(text->view(), platform::prefer_huge_pages);
  if (!live) return std::string("not a manifest");
  return live;
}

}  // namespace

Result<OutDirGuard> guard_out_dir(const fs::path& out_dir, const std::optional<Manifest>& previous,
                                  const std::optional<fs::path>& sign) {
  // The key first, so that a key file named wrong leaves no trace in OUT_DIR.
  std::optional<platform::Ed25519PrivateKey> key;
  if (sign) {
    NORWEN_ASSIGN_OR_RETURN(key, load_release_key(*sign));
  }
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return Error(ErrorCode::disk, out_dir.string() + ": " + ec.message());
  // The lock is taken before the live manifest is read, so another run that takes it cannot
  // replace the manifest between that read and the choice of serial.
  auto lock = platform::FileLock::try_lock(out_dir / kLockFileName);
  if (!lock) {
    if (lock.error().error_number == EWOULDBLOCK) {
      return Error(ErrorCode::disk, out_dir.string() +
                                        " is being published by another run of norwen-publish; "
                                        "run again once it has finished");
    }
    return Error(ErrorCode::disk, lock.error().text());
  }
  OutDirGuard guard{std::move(lock).value(), std::nullopt, std::nullopt, std::move(key)};

  const fs::path live_file = out_dir / kManifestPath;
  auto live = read_live(live_file);
  if (live) {
    guard.live = std::move(live).value();
  } else if (sign || previous) {
    return Error(ErrorCode::bad_manifest,
                 "the live manifest " + live_file.string() + " cannot be read: " + live.error());
  }
  NORWEN_ASSIGN_OR_RETURN(guard.serial, serial_for_run(guard.live, previous, sign.has_value()));
  return guard;
}

}  // namespace norwen::publish
