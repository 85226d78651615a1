// Room on the disk before an update writes anything: a player short of space
// learns it at once, not when the disk fills part-way through a download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "release/manifest.h"

namespace norwen {

// A size as the page shows it: binary units named B, KB, MB and GB, with 2
// decimals for GB, 1 for MB and none for KB, halves rounded up ("1.20 GB",
// "300.0 MB", "12 KB", "512 B").
std::string page_size_text(std::uint64_t bytes);

// What an update of `pending` writes at most: each file whole (a file built
// from chunks is written whole too), rounded up to 4 KiB blocks, the index
// written anew (room for `manifest_files` entries) and a 1 MiB margin.
std::uint64_t bytes_to_write(const std::vector<ManifestFile>& pending, std::size_t manifest_files);

// Fails with `disk: not enough free space: <needed> needed, <free> available`
// (page_size_text figures) when the file system that holds (or will hold)
// `folder` has less than `needed` bytes free; `available`, when given, stands
// in for the file system's figure. A file system that cannot be asked passes:
// the writes then report their own errors.
Status check_room(const std::filesystem::path& folder, std::uint64_t needed,
                  std::optional<std::uint64_t> available = std::nullopt);

}  // namespace norwen
