// Room on the disk before an update writes anything: a player short of space
// learns it at once, not when the disk fills part-way through a download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"
#include "updater/update_plan.h"

namespace norwen {

// A size as the page shows it: binary units named B, KB, MB and GB, with 2
// decimals for GB, 1 for MB and none for KB, halves rounded up ("1.20 GB",
// "300.0 MB", "12 KB", "512 B").
std::string page_size_text(std::uint64_t bytes);

// What an update of `pending` writes at most: each file whole (a file built
// from chunks is written whole too), rounded up to 4 KiB blocks, the index
// written anew (room for `manifest_files` entries) and a 1 MiB margin.
std::uint64_t bytes_to_write(const std::vector<ManifestFile>& pending, std::size_t manifest_files);

// What the kept partials (partial_store.h) of one file hold that its route
// goes on from rather than writes again.
struct HeldPartials {
  std::uint64_t whole = 0;       // the raw object's stream: the file's own bytes
  std::uint64_t compressed = 0;  // the compressed object's wire copy
  std::uint64_t build = 0;       // a chunk build's file
  std::uint64_t patch = 0;       // the patch object's stream
};

// What getting `planned` by its planned step writes at most, beyond what
// `held` holds: on every route the file's temporary, whole (in 4 KiB blocks),
// which becomes the file, less the kept bytes it goes on from (a raw object's
// stream, a build's file); beside it, a compressed object's wire copy when it
// is kept (kMinPartialBytes or more), and a patched file's patch object, in
// the rest they do not hold yet. A patch writes its file into a new
// temporary, so no kept stream of the file counts for it. What a fallback
// writes is not counted: it follows a failure, and a full disk fails it then.
std::uint64_t route_bytes_to_write(const PlannedFile& planned, const HeldPartials& held = {});

// What an update by `plan` writes at most: route_bytes_to_write for each of
// its files with what `held` (one per file of the plan, or empty for none)
// says it holds, the index written anew (room for `manifest_files` entries)
// and a 1 MiB margin. Sums saturate.
std::uint64_t plan_bytes_to_write(const UpdatePlan& plan, std::size_t manifest_files,
                                  std::span<const HeldPartials> held = {});

// Fails with `disk: not enough free space: <needed> needed, <free> available`
// (page_size_text figures) when the file system that holds (or will hold)
// `folder` has less than `needed` bytes free; `available`, when given, stands
// in for the file system's figure. A file system that cannot be asked passes:
// the writes then report their own errors.
Status check_room(const std::filesystem::path& folder, std::uint64_t needed,
                  std::optional<std::uint64_t> available = std::nullopt);

}  // namespace norwen
