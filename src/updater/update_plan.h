// The plan of an update run: for each pending file, how its bytes are got
// from what the install and the release hold. A plain value, made before
// anything is fetched; the fetch stage carries it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/file_beneath.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "release/manifest.h"
#include "updater/pack_plan.h"
#include "updater/patch_step.h"
#include "updater/route_cost.h"

namespace norwen {

// The file's own object, fetched whole.
struct WholeObject {
  bool operator==(const WholeObject&) const = default;
};

// The file's compressed object (release/compressed_form.h), fetched whole
// and decoded as it arrives: `size` bytes of zstd frames that decode to the
// file.
struct CompressedObject {
  std::uint64_t size = 0;
  bool operator==(const CompressedObject&) const = default;
};

// What cutting the installed file at a path found of a new chunk list.
struct InstalledChunks {
  static constexpr std::uint64_t kMissing = ~std::uint64_t{0};
  // Per chunk of the list, in order: where the installed file holds the same
  // bytes (same size and SHA-256), or kMissing.
  std::vector<std::uint64_t> offsets;
  std::uint64_t reused_bytes = 0;  // the sizes of the chunks found, summed
  // The file that was cut: a build copies only from that very file.
  platform::FileIdentity source;
  std::uint64_t source_size = 0;

  bool operator==(const InstalledChunks&) const = default;
};

// The file built in order from its chunk list: the chunks the installed
// file holds copied from it, each other distinct chunk fetched once.
struct ChunksFromInstalled {
  std::span<const ChunkRef> chunks;  // the new file's list, viewed in the manifest
  InstalledChunks found;
  // Per chunk, the length of its compressed object, 0 for none; empty when
  // the release declares none for this file (compressed_form.h).
  std::span<const std::uint64_t> forms = {};

  // Bytes fetched: each missing chunk once, however often the list names
  // it, by its compressed object when it has one.
  std::uint64_t fetched_bytes() const;
  // The compressed length of chunk `i`, 0 when it is fetched raw.
  std::uint64_t form(std::size_t i) const { return forms.empty() ? 0 : forms[i]; }
  // What the build asks of the link: one request per chunk fetched.
  RouteCost cost() const;
  bool operator==(const ChunksFromInstalled& other) const {
    return chunks.data() == other.chunks.data() && chunks.size() == other.chunks.size() &&
           forms.data() == other.forms.data() && forms.size() == other.forms.size() &&
           found == other.found;
  }
};

// The file is a member of the pack request `fetch` of the plan
// (UpdatePlan::packs, pack_plan.h); its own object when that fails it.
struct PackMember {
  std::size_t fetch = 0;
  bool operator==(const PackMember&) const = default;
};

// The file's content is that of the plan's file `source`, fetched once:
// copied from it once it is in place, and fetched whole when that fails.
struct CopyOf {
  std::size_t source = 0;
  bool operator==(const CopyOf&) const = default;
};

// A file of no bytes whose digest is that of no bytes: made here, as an
// empty temporary renamed into place, with no request.
struct EmptyFile {
  bool operator==(const EmptyFile&) const = default;
};

struct FallbackRoute;

// The file's content is that of the installed file `source` (below the
// install folder), as the local index knew it when planning: copied from it
// before anything of the run replaces or deletes it, and fetched by the
// route `otherwise` when the copy does not verify.
struct CopyFromInstalled {
  std::filesystem::path source;
  // The source as it was when the index entry was trusted (kept_plan.h).
  platform::FileStamp stamp;
  // What the plan would have done without the copy: a patch, chunks or the
  // whole object; none means the whole object.
  std::shared_ptr<const FallbackRoute> otherwise;
  bool operator==(const CopyFromInstalled& other) const;
};

// One way to get a file's bytes; the fetch stage runs each kind.
using FileStep = std::variant<WholeObject, CompressedObject, ChunksFromInstalled,
                              PatchFromInstalled, PackMember, CopyOf, EmptyFile, CopyFromInstalled>;

struct FallbackRoute {
  FileStep step;
};

// Whether `file` is made with no request: no bytes, and the digest of no
// bytes (either case). Another digest at size 0 can never verify; it is
// fetched as any file and fails as such.
bool is_empty_content(const ManifestFile& file);

// The installed file that the local index says holds `file`'s content at
// another path than `relative` (its target), with the entry still true of
// it; nothing when there is none.
using CopyFinder = std::function<std::optional<CopyFromInstalled>(
    const ManifestFile& file, const std::filesystem::path& relative)>;

// How `file` is fetched whole: its compressed object when the release
// declares one, else its raw object.
FileStep whole_step(const ManifestFile& file);
// What fetching `file` whole asks of the link: one request, of its
// compressed object's bytes when it has one.
RouteCost whole_cost(const ManifestFile& file);

struct PlannedFile {
  ManifestFile file;
  std::filesystem::path relative;  // safe_relative_path(file.path), when it passed
  std::optional<Error> refused;    // the path rule's error, when it did not
  FileStep step;
};

struct UpdatePlan {
  std::vector<PlannedFile> files;  // smallest first; equal sizes in the check's order
  std::vector<PackFetch> packs;    // the pack requests its PackMember files name
  // Bytes the plan fetches: whole objects, compressed ones at their
  // compressed size, the missing chunks of files built from chunks and the
  // patches of patched files and the pack ranges, copies nothing, summed up
  // to 2^64 - 1 (saturating_add); empty files and copies from installed
  // files cost nothing. Fallbacks from patches, chunks, packs or copies add
  // to it.
  std::uint64_t bytes_to_fetch() const;
  // How a file whose patch fails finds its chunks: the plan's ChunkFinder
  // (below), kept for the fetch stage.
  std::function<std::optional<InstalledChunks>(const ManifestFile&, const std::filesystem::path&,
                                               const ChunkerParams&, std::span<const ChunkRef>)>
      find_chunks;
};

// Cuts the installed file at `relative` (the target of `file`) as the
// publisher cut the new one and says what it holds of `chunks`; nothing
// when there is no regular file there or it cannot be read.
using ChunkFinder = std::function<std::optional<InstalledChunks>(
    const ManifestFile& file, const std::filesystem::path& relative, const ChunkerParams& params,
    std::span<const ChunkRef> chunks)>;

// Plans `pending` against `manifest`: a file whose entry (path and digest)
// has a chunk list of a chunker this launcher cuts with, and whose
// installed file `find` says holds any of its chunks, is built from chunks
// when that takes less time on `link` than fetching it whole (route_cost.h:
// a chunk is a request of its own, the whole file one); every other file is
// fetched whole (whole_step), and so is a file whose build falls back; then
// plan_packs_and_copies() turns files into copies and pack members.
// Sorts smallest first, stable. Needs no network; `find` alone reads the
// disk. Never fails: a path the rule refuses is planned with its error.
// Before all that, a file that a patch of the release makes from what
// `find_base` says its installed file holds is patched (patch_step.h), when
// the patch takes less time than the whole object; its chunks are not cut
// unless the patch fails. An empty file is made (EmptyFile), and a file
// whose content `find_copy` finds installed at another path is copied from
// there (CopyFromInstalled), with the route chosen above as its fallback: a
// local copy beats any request.
UpdatePlan plan_update(const Manifest& manifest, std::vector<ManifestFile> pending,
                       const ChunkFinder& find, const LinkModel& link = {},
                       const ContentFinder& find_base = {}, const CopyFinder& find_copy = {});

}  // namespace norwen
