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
// no more than that length and decodes no more than `size` bytes.
//
// A chunked file's entry may add the forms of its chunks, one length per
// chunk of its "chunks" list, 0 for a chunk without a form:
//
//   "chunks": [[40213, "9f2c…"], [29876, "a01b…"]], "chunks_zstd": [11020, 0]
//
// Each is the length of the chunk's own object zstd_object_path(chunk
// sha256), read as a file's form is. A chunk that is a whole file has that
// file's form. A launcher from before this member ignores it (an unknown
// member) and fetches the raw chunk objects, which stay.
#pragma once

#include <string_view>

#include "base/result.h"

namespace norwen {

struct Manifest;

// The file entry's member naming the length of its zstd object.
inline constexpr std::string_view kZstdMember = "zstd";
// The file entry's member naming the lengths of its chunks' zstd objects.
inline constexpr std::string_view kChunkFormsMember = "chunks_zstd";

// The compressed forms' rules, checked after every other rule of
// validate_manifest, per file in manifest order, each failing with
// bad_manifest: an empty object ("zstd size of <path> is 0"), and one no
// smaller than the file ("zstd size <n> of <path> is not below its size
// <size>"): a form that saves nothing is never published, and the bound keeps
// a download from taking more than the raw object would. Then the chunks'
// forms: none on an entry without a chunk list ("chunks_zstd on <path>, a
// file without chunks"), one length per chunk ("chunks_zstd of <path> has
// <n> sizes for <m> chunks"), and each non-zero length below its chunk's
// size ("zstd size <n> of chunk <i> of <path> is not below its size
// <size>").
Status validate_compressed_forms(const Manifest& manifest);

}  // namespace norwen
