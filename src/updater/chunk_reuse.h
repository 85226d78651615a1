// Which chunks of a file's new chunk list the installed older version of the
// file already holds, and where: reading the disk is far cheaper than the
// network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/positioned_file.h"
#include "release/chunk_list.h"
#include "release/chunker.h"
#include "updater/progress.h"
#include "updater/update_plan.h"

namespace norwen {

// How much of an installed file is cut for a new file of `new_size` bytes:
// twice that and one largest chunk. Reuse saves at most the new file's
// bytes, so reading far more of a much larger old file costs more than it
// can save; twice leaves room for content that moved back.
std::uint64_t cut_limit(std::uint64_t new_size, const ChunkerParams& params);

// Cuts the file open in `file` as the publisher cut the new one (`params`),
// hashes each piece and notes where each chunk of `chunks` lies in it
// (`source` and `source_size` are left to the caller). Reads at most `limit`
// bytes, and stops as soon as every chunk of the list has been found; calls
// `progress` after each read. Holds a few chunks of the file at a time and,
// per chunk of the list, 12 bytes. Fails with the error of a read. Throws as
// platform::Sha256 does.
Result<InstalledChunks, platform::OsError> find_chunks(const platform::PositionedFile& file,
                                                       const ChunkerParams& params,
                                                       std::span<const ChunkRef> chunks,
                                                       std::uint64_t limit,
                                                       const std::function<void()>& progress);

// Told of the manifest path of each installed file a finder opened to cut.
using CutObserver = std::function<void(std::string_view path)>;

// The plan's finder for the install folder `install_dir`: opens the file at
// a pending file's path without following a link there (a link is no
// installed file) and cuts it up to cut_limit, reporting progress for that
// file to `tracker` as it reads, and the opening to `observe` when set.
ChunkFinder installed_chunk_finder(const std::filesystem::path& install_dir,
                                   ProgressTracker& tracker, CutObserver observe = {});

// The same finder, reporting no progress: for a plan made only to tell what
// an update would fetch, with no run to report to.
ChunkFinder installed_chunk_finder(const std::filesystem::path& install_dir,
                                   CutObserver observe = {});

}  // namespace norwen
