// The earlier manifest reader, kept as the reference for the differential
// fuzz target until the new reader has earned trust on its own.
#pragma once

#include <optional>
#include <string_view>

#include "release/manifest.h"

namespace norwen {

// Reads as read_manifest did before it walked the text with simdjson.
std::optional<Manifest> read_manifest_with_tree(std::string_view bytes);

}  // namespace norwen
