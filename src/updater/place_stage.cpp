#include "updater/place_stage.h"

#include <cerrno>

#include "base/ascii.h"
#include "platform/os_error.h"
#include "updater/fetch_request.h"

namespace norwen {

namespace {
// The longest file name the file systems we run on allow, in bytes.
constexpr std::size_t kMaxNameBytes = 255;
}  // namespace

Status place_file(const platform::ScratchFolder& temps, const std::string& temp_name,
                  const std::filesystem::path& target, const ManifestFile& file,
                  std::uint64_t written, std::string_view digest) {
  if (written != file.size || !equals_ignoring_ascii_case(digest, file.sha256)) {
    return corrupt_error(file.path);
  }
  if (auto moved = temps.move_out(temp_name, target); !moved) {
    return Error(ErrorCode::in_use, file.path + ": " + moved.error().description());
  }
  return {};
}

std::optional<Error> unplaceable(const std::filesystem::path& target) {
  if (target.filename().native().size() <= kMaxNameBytes) return std::nullopt;
  return Error(ErrorCode::disk, platform::os_error(ENAMETOOLONG).description());
}

}  // namespace norwen
