/*
 * Checks the zstd sizes a manifest states against the raw sizes it states, opening no object, and
 * returns at the first broken rule. Whole files come first, then chunk forms, where each test
 * clears the way for the next.
 */
#include "release/compressed_form.h"

#include <string>

#include "release/chunk_list.h"
#include "release/manifest.h"

namespace norwen {

Status validate_compressed_forms(const Manifest& manifest) {
  for (const ManifestFileView file : manifest.files) {
    if (!file.zstd) continue;
    if (*file.zstd == 0) {
      return Error(ErrorCode::bad_manifest, "zstd size of " + std::string(file.path) + " is 0");
    }
    // An empty file can therefore declare no form: with size 0, any length from 1 up fails here.
    if (*file.zstd >= file.size) {
      return Error(ErrorCode::bad_manifest, "zstd size " + std::to_string(*file.zstd) + " of " +
                                                std::string(file.path) + " is not below its size " +
                                                std::to_string(file.size));
    }
  }
  // The answer is a position in manifest.files, which gives the error its path.
  if (const auto file = manifest.chunks.forms_without_list()) {
    return Error(ErrorCode::bad_manifest, std::string(kChunkFormsMember) + " on " +
                                              std::string(manifest.files[*file].path) +
                                              ", a file without chunks");
  }
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const FileChunks list = manifest.chunks[i];
    if (list.forms.empty()) continue;
    const std::string path(manifest.files[list.file].path);
    // Must come before the loop below, which indexes chunks by positions in forms: three forms for
    // two chunks would read past the end.
    if (list.forms.size() != list.chunks.size()) {
      return Error(ErrorCode::bad_manifest, std::string(kChunkFormsMember) + " of " + path +
                                                " has " + std::to_string(list.forms.size()) +
                                                " sizes for " + std::to_string(list.chunks.size()) +
                                                " chunks");
    }
    for (std::size_t k = 0; k < list.forms.size(); ++k) {
      // Unlike a file's form, 0 passes here, as it holds the place of a chunk without one. For a
      // chunk of 100 bytes, 0 and 99 pass, 100 fails.
      if (list.forms[k] == 0 || list.forms[k] < list.chunks[k].size) continue;
      return Error(ErrorCode::bad_manifest, "zstd size " + std::to_string(list.forms[k]) +
                                                " of chunk " + std::to_string(k) + " of " + path +
                                                " is not below its size " +
                                                std::to_string(list.chunks[k].size));
    }
  }
  return {};
}

}  // namespace norwen
