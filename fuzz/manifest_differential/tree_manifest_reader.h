// The earlier manifest reader, kept as the reference for the differential
// fuzz target until the new reader has earned trust on its own.
#pragma once

#include <optional>
#include <string_view>

#include "release/manifest.h"

namespace norwen {

// The members the reader knows. A launcher released before a member was
// added skips it as an unknown one; reading with the older rules shows what
// such a launcher makes of a newer document.
enum class TreeRules {
  current,
  before_packs,             // the top-level "packs" is an unknown member
  before_chunk_forms,       // a file entry's "chunks_zstd" is unknown as well
  before_patches,           // and the top-level "patches"
  before_exec_marks,        // and a file entry's "exec"
  before_compressed_forms,  // and its "zstd"
};

// Reads as read_manifest did before it walked the text with simdjson.
std::optional<Manifest> read_manifest_with_tree(std::string_view bytes,
                                                TreeRules rules = TreeRules::current);

}  // namespace norwen
