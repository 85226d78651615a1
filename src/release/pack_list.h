// Packs: many small files published together in one object, so that a
// fresh install fetches them in a few requests instead of one per file. The
// files' own objects stay; a pack is one more way to get their bytes, which
// launchers that know nothing of packs ignore.
//
// In the document, a top-level member:
//
//   "packs": [{"sha256": "…", "size": 812345,
//              "frames": [[260112, 14], [249871, 9], …],
//              "members": ["…", "…", …]}, …]
//
// A pack object (object_path(sha256), release_layout.h) is `size` bytes:
// zstd frames back to back, each decoding on its own. Frame k is
// frames[k][0] bytes and decodes to the next frames[k][1] members, whole
// and in order, each member the content of the file entries whose SHA-256
// it names (their size is the member's). So the bytes of a run of frames
// are one range of the object that decodes by itself to a run of members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "release/chunk_list.h"

namespace norwen {

struct Manifest;

// The top-level member that lists the packs.
inline constexpr std::string_view kPacksMember = "packs";

struct PackFrame {
  std::uint64_t size = 0;     // its compressed bytes in the pack object
  std::uint64_t members = 0;  // how many members it decodes to

  bool operator==(const PackFrame&) const = default;
};

struct Pack {
  Sha256Bytes sha256{};  // of the pack object's bytes: its name
  std::uint64_t size = 0;
  std::vector<PackFrame> frames;
  std::vector<Sha256Bytes> members;  // in the order the frames decode them
  // False when the pack's digest, or a member's, was not 64 hex digits.
  bool sha256_well_formed = true;
  bool members_well_formed = true;

  bool operator==(const Pack&) const = default;
};

// The most bytes a zstd frame of `decoded` bytes takes: what libzstd's
// compression bound allows, plus a frame header. A frame table that claims
// more is refused, so that a range never costs more than its members raw.
constexpr std::uint64_t pack_frame_bound(std::uint64_t decoded) {
  return decoded + decoded / 128 + 64;
}

// A pack laid out for fetching: per member, its size (from the file entries)
// and where it starts in the decoded stream; per frame, where it starts in
// the object and which members it holds. Only for packs that passed
// validate_packs().
struct PackLayout {
  std::vector<std::uint64_t> member_sizes;
  std::vector<std::uint64_t> frame_offsets;  // into the object, one past the last too
  std::vector<std::size_t> frame_first;      // first member of each frame, one past the last too
};
PackLayout pack_layout(const Manifest& manifest, const Pack& pack);
// The layout of every pack of `manifest`, in order, reading its file list
// once.
std::vector<PackLayout> pack_layouts(const Manifest& manifest);

// The pack rules, checked after every other rule of validate_manifest, per
// pack in order, each failing with bad_manifest; pack i is named "pack <i>",
// counting from 0:
// "invalid sha256 for pack <i>", "invalid member sha256 in pack <i>"
// (either digest not 64 hex digits); "pack <i> has no members";
// "pack <i> member <h> is no file of the release"; "pack <i> member <h> is
// empty"; "files of pack <i> member <h> disagree on its size"; "pack <i>
// member <h> is packed twice" (in this pack or an earlier one); "pack <i>
// has no frames"; "frame <k> of pack <i> holds no members"; "frame <k> of
// pack <i> is empty"; "frames of pack <i> hold more than its <n> members",
// or "… hold <m> members, not <n>"; "frame <k> of pack <i> is <s> bytes,
// more than its <d> bytes of members can take" (pack_frame_bound); "frames
// of pack <i> add up to <s> bytes, not <size>".
Status validate_packs(const Manifest& manifest);

// Appends `"packs": [...]`, the form the reader reads.
void append_packs(std::string& out, const std::vector<Pack>& packs);

}  // namespace norwen
