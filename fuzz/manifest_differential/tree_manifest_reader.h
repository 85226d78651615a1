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
  before_patches,     // the top-level "patches" is an unknown member
  before_exec_marks,  // "exec" and "patches" are unknown members        // a file entry's "exec" is
                      // an unknown member
  before_compressed_forms,  // "zstd" is unknown as well
};

// Reads as read_manifest did before it walked the text with simdjson.
std::optional<Manifest> read_manifest_with_tree(std::string_view bytes,
                                                TreeRules rules = TreeRules::current);

}  // namespace norwen
