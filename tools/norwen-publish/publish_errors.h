// The publisher's error texts for the disk, shared by its phases.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.h"
#include "build_folder.h"
#include "platform/os_error.h"
#include "release/install_path.h"

namespace norwen::publish {

// "disk: <path>: <description>".
inline Error disk_error(const std::filesystem::path& path, platform::OsError error) {
  error.context = path.string();
  return platform::to_error(ErrorCode::disk, error);
}
inline Error disk_error(const std::filesystem::path& path, const std::error_code& ec) {
  return Error(ErrorCode::disk, path.string() + ": " + ec.message());
}

// "disk: cannot publish <quoted path>: the file changed while it was being
// published".
inline Error changed_error(const BuildFile& file) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) +
                                    ": the file changed while it was being published");
}

}  // namespace norwen::publish
