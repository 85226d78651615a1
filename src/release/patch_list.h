// Binary patches: a release may publish, for a file whose earlier version
// players hold, a patch that makes the new content from the old one, so that
// an update fetches the patch instead of the file. Patches map content to
// content, not path to path: a patch applies wherever an installed file
// holds its base, whatever its name.
//
// In the document, a top-level member:
//
//   "patches": [{"base": "<sha256>", "target": "<sha256>",
//                "sha256": "<sha256>", "size": 412377}, …]
//
// `base` is the content the patch applies to, `target` the content it makes
// (a file of the release), `sha256` and `size` the patch object's own digest
// and length: the object lies under the download base by its digest, as
// every object does (release_layout.h). A patch is one zstd frame (RFC 8878)
// compressed with the base as its reference prefix (zstd's patch mode), which
// decodes to exactly the target. Launchers that know nothing of patches
// ignore the member and fetch chunks or whole objects, which are always
// published too. A later patch format comes under another member name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norwen {

struct Manifest;

// The top-level member listing the patches.
inline constexpr std::string_view kPatchesMember = "patches";

struct FilePatch {
  std::string base;        // SHA-256 of the content it applies to, 64 hex digits
  std::string target;      // SHA-256 of the content it makes
  std::string sha256;      // the patch object's SHA-256: its name
  std::uint64_t size = 0;  // the patch object's length

  bool operator==(const FilePatch&) const = default;
};

// The patch rules, checked after every other rule of validate_manifest, per
// patch in order, each failing with bad_manifest and naming the patch by its
// place in the list ("patches[3]: …"): a `base`, `target` or `sha256` that
// is not 64 hex digits ("patches[3]: base is not 64 hex digits"), a base
// that is its target ("… base and target are the same content"), a target
// that is no file of the release ("… target <digest> is no file of the
// release"), an empty patch ("… size is 0"), one no smaller than its target
// ("… size <n> is not below the target's size <size>": a patch that saves
// nothing is never published, and the bound keeps a download from taking
// more than the raw object would), and a second patch between the same two
// contents ("… the same base and target as patches[1]"). Digests compare
// ignoring letter case.
Status validate_patches(const Manifest& manifest);

// Appends `"patches": [{…}, …]` with one patch per line, the form the reader
// reads. Fails with `bad_manifest: patches <member> is not UTF-8 text` when a
// digest cannot be written as JSON.
Status append_patches(std::string& out, std::span<const FilePatch> patches);

}  // namespace norwen
