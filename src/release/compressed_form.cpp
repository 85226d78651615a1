#include "release/compressed_form.h"

#include <string>

#include "release/manifest.h"

namespace norwen {

Status validate_compressed_forms(const Manifest& manifest) {
  for (const ManifestFileView file : manifest.files) {
    if (!file.zstd) continue;
    if (*file.zstd == 0) {
      return Error(ErrorCode::bad_manifest, "zstd size of " + std::string(file.path) + " is 0");
    }
    if (*file.zstd >= file.size) {
      return Error(ErrorCode::bad_manifest, "zstd size " + std::to_string(*file.zstd) + " of " +
                                                std::string(file.path) + " is not below its size " +
                                                std::to_string(file.size));
    }
  }
  return {};
}

}  // namespace norwen
