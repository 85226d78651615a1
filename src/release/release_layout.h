// Where a release keeps its parts, as the publisher writes them and the
// launcher fetches them: the manifest below the manifest root, and each
// file's content below the download base under a name made of its digest.
#pragma once

#include <string>
#include <string_view>

namespace norwen {

// The manifest, relative to the manifest root.
inline constexpr std::string_view kManifestPath = "windows/manifest.json";

// The download base a release names when its publisher says nothing else,
// relative to the manifest: the folder "files" beside it.
inline constexpr std::string_view kDefaultFilesBase = "files/";

// The object of the content whose SHA-256 is `sha256`, relative to the
// download base: "h[0..2]/h", with h the digest in lower case.
std::string object_path(std::string_view sha256);

// The zstd-compressed form of that content, beside it: object_path(sha256)
// followed by kZstdSuffix (release/compressed_form.h).
inline constexpr std::string_view kZstdSuffix = ".zst";
std::string zstd_object_path(std::string_view sha256);

}  // namespace norwen
