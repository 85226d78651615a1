// Reading the patch list with simdjson's On-Demand parser, for the manifest
// reader. Kept out of patch_list.h so that users of the records need no
// parser headers.
#pragma once

#include <string_view>
#include <vector>

#include "base/json_on_demand.h"
#include "release/patch_list.h"

namespace norwen {

// Reads a "patches" array of objects into `out`. False when a reading rule
// is broken: not an array of objects, a member given twice, a `base`,
// `target` or `sha256` that is not a string, a `size` that is not an integer
// of 64 bits, or one of the four missing. Other members are checked as
// skipped values (`text` is the padded document) and ignored.
bool read_patches(json::ondemand::value& value, std::string_view text, std::vector<FilePatch>& out);

}  // namespace norwen
