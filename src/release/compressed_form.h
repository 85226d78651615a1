// Compressed forms: a file entry may declare that its content is also
// published zstd-compressed, so that the launcher fetches fewer bytes. The
// raw object stays where it is; launchers that know nothing of the form
// ignore the member and fetch the raw object.
//
// In the document, on a file entry:
//
//   {"path": "data/world.pak", "size": 1572864, "sha256": "…", "zstd": 412377}
//
// "zstd" is the length of the object zstd_object_path(sha256)
// (release_layout.h): one or more zstd frames, back to back, whose decoded
// bytes are exactly `size` bytes with SHA-256 `sha256`. The launcher takes
// no more than that length and decodes no more than `size` bytes. Frames
// back to back leave room for a later table of them ("zstd_frames", one
// frame per chunk) through which a run of chunks is one range of the same
// object; this launcher reads no such member.
#pragma once

#include <string_view>

#include "base/result.h"

namespace norwen {

struct Manifest;

// The file entry's member naming the length of its zstd object.
inline constexpr std::string_view kZstdMember = "zstd";

// The compressed forms' rules, checked after every other rule of
// validate_manifest, per file in manifest order, each failing with
// bad_manifest: an empty object ("zstd size of <path> is 0"), and one no
// smaller than the file ("zstd size <n> of <path> is not below its size
// <size>"): a form that saves nothing is never published, and the bound keeps
// a download from taking more than the raw object would.
Status validate_compressed_forms(const Manifest& manifest);

}  // namespace norwen
