// Reading the chunk members with simdjson's On-Demand parser, for the
// manifest reader. Kept out of chunk_list.h so that users of the records
// need no parser headers.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json_on_demand.h"
#include "release/chunk_list.h"

namespace norwen {

// Reads a "chunker" object into `out`. False when a reading rule is broken:
// not an object, a member given twice, a "name" that is not a string, a
// "min", "avg" or "max" that is not an integer of 64 bits. Other members are
// checked as skipped values (`text` is the padded document) and the first's
// name is kept for validate_chunks().
bool read_chunker(json::ondemand::value& value, std::string_view text, ChunkerSpec& out);

// Reads a "chunks" array of [size, "sha256"] pairs as the list of the file
// entry at `file`. False when it is not such an array; a digest that is not
// 64 hex digits is noted for validate_chunks(), not refused here.
bool read_chunk_list(json::ondemand::value& value, std::size_t file, ChunkLists::Builder& out);

// Reads a "chunks_zstd" array of 64-bit integers as the compressed chunk
// sizes of the file entry at `file`. False when it is not such an array.
bool read_chunk_forms(json::ondemand::value& value, std::size_t file, ChunkLists::Builder& out);

}  // namespace norwen
