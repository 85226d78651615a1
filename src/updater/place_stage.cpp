/*
 * Moves finished content from a temporary to its target, and only when its size and digest match
 * the manifest. place_file() is the gate; place_copy() and place_empty() first make the temporary,
 * from a file already placed or from nothing, and then go through it. On failure those two remove
 * what they made, and bytes counted as progress are taken back.
 */
#include "updater/place_stage.h"

#include <cerrno>
#include <memory>

#include "base/ascii.h"
#include "platform/file_beneath.h"
#include "platform/input_file.h"
#include "platform/os_error.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "updater/fetch_request.h"
#include "updater/local_index.h"

namespace norwen {

namespace {
// The longest file name the file systems we run on allow, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
}  // namespace

// Goes by the size and digest the caller gathered while writing; the temporary is not read again.
// On failure it is left where it is, for the caller to remove.
Status place_file(const platform::ScratchFolder& temps, const std::string& temp_name,
                  const std::filesystem::path& target, const ManifestFile& file,
                  std::uint64_t written, std::string_view digest) {
  if (written != file.size || !equals_ignoring_ascii_case(digest, file.sha256)) {
    return corrupt_error(file.path);
  }
  // Set before the rename, so that a program is never in place without its
  // bit. Temporaries are made without execute bits, which every other file
  // keeps.
  if (file.executable()) {
    if (auto marked = temps.make_executable(temp_name); !marked) {
      return Error(ErrorCode::disk, file.path + ": " + marked.error().description());
    }
  }
  if (auto moved = temps.move_out(temp_name, target); !moved) {
    return Error(ErrorCode::in_use, file.path + ": " + moved.error().description());
  }
  return {};
}

Result<CopiedFile> copy_to_temporary(const platform::ScratchFolder& temps,
                                     const std::string& temp_name,
                                     const std::filesystem::path& source, const ManifestFile& file,
                                     ProgressTracker* tracker) {
  const auto failed = [&](const platform::OsError& error) {
    return Error(ErrorCode::disk, file.path + ": " + error.description());
  };
  // Through no link at its name: the copy is of the file that was placed.
  auto opened = platform::open_regular_file(source);
  if (!opened) return failed(opened.error());
  platform::InputFile in(std::move(opened->fd));
  auto made = temps.create(temp_name);
  if (!made) return failed(made.error());
  platform::OutputFile out;
  out.adopt(std::move(*made));
  platform::Sha256 digest;
  CopiedFile copy;
  constexpr std::size_t kBuffer = 256 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  // Failures in the loop are kept here instead of returned, so that they all pass through the one
  // cleanup below.
  Status copied;
  for (;;) {
    const auto got = in.read(buffer.get(), kBuffer);
    if (!got) {
      copied = failed(got.error());
      break;
    }
    // A source that ended early is no error here: `written` stays below the file's size and
    // place_file() refuses it.
    if (*got == 0) break;
    // A source that grew cannot verify; it is not copied on.
    if (*got > file.size - copy.written) {
      copied = corrupt_error(file.path);
      break;
    }
    const std::string_view piece(buffer.get(), *got);
    digest.update(piece.data(), piece.size());
    if (auto ok = out.write(piece); !ok) {
      copied = failed(ok.error());
      break;
    }
    // Raised only after the write succeeded, by the same amount the tracker gets, so that taking
    // back `written` undoes exactly what was counted.
    copy.written += piece.size();
    if (tracker != nullptr) tracker->add_done(piece.size(), file.path);
  }
  if (copied) {
    // Read after the last write, while the descriptor is still open. A status that cannot be read
    // only leaves the time unset; the copy still counts.
    if (auto status = out.status()) copy.mtime = index_mtime(status->mtime);
    // A close can report a write that failed late, so its result decides too.
    if (auto closed = out.close(); !closed) copied = failed(closed.error());
  }
  if (!copied) {
    (void)out.close();
    temps.remove(temp_name);
    if (tracker != nullptr) tracker->take_back(copy.written);
    return std::move(copied).error();
  }
  copy.digest = digest.finish();
  return copy;
}

Status place_copy(const platform::ScratchFolder& temps, const std::string& temp_name,
                  const std::filesystem::path& source, const std::filesystem::path& target,
                  const ManifestFile& file, ProgressTracker& tracker,
                  std::optional<std::uint64_t>& mtime) {
  // Checked first, so that nothing is copied or counted for a name that cannot be placed.
  if (auto flaw = unplaceable(target)) return std::move(*flaw);
  NORWEN_ASSIGN_OR_RETURN(CopiedFile copy,
                          copy_to_temporary(temps, temp_name, source, file, &tracker));
  Status placed = place_file(temps, temp_name, target, file, copy.written, copy.digest);
  // Only a refused placement is cleaned up here: a failed copy has already removed its temporary
  // and taken its bytes back, and doing so twice would put the progress wrong.
  if (!placed) {
    temps.remove(temp_name);
    tracker.take_back(copy.written);
    return placed;
  }
  // Set only once the file is in place. The rename keeps the modification time, so the temporary's
  // time is the placed file's.
  mtime = copy.mtime;
  return placed;
}

Status place_empty(const platform::ScratchFolder& temps, const std::string& temp_name,
                   const std::filesystem::path& target, const ManifestFile& file,
                   std::optional<std::uint64_t>& mtime) {
  if (auto flaw = unplaceable(target)) return std::move(*flaw);
  auto made = temps.create(temp_name);
  if (!made) return Error(ErrorCode::disk, file.path + ": " + made.error().description());
  platform::OutputFile out;
  out.adopt(std::move(*made));
  std::optional<std::uint64_t> time;
  if (auto status = out.status()) time = index_mtime(status->mtime);
  if (auto closed = out.close(); !closed) {
    temps.remove(temp_name);
    return Error(ErrorCode::disk, file.path + ": " + closed.error().description());
  }
  // Zero bytes and the digest of no input: a manifest entry that states any other size or digest
  // fails here as corrupt.
  Status placed = place_file(temps, temp_name, target, file, 0, platform::Sha256().finish());
  if (!placed) {
    temps.remove(temp_name);
    return placed;
  }
  mtime = time;
  return placed;
}

std::optional<Error> unplaceable(const std::filesystem::path& target) {
  // Counts bytes, not characters, and only of the last component: 255 passes and 256 does not, so
  // 130 letters of two bytes each are already too long.
  if (target.filename().native().size() <= kMaxNameBytes) return std::nullopt;
  return Error(ErrorCode::disk, platform::os_error(ENAMETOOLONG).description());
}

}  // namespace norwen
