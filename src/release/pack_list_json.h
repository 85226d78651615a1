// Reading the "packs" member with simdjson's On-Demand parser, for the
// manifest reader. Kept out of pack_list.h so that users of the records
// need no parser headers.
#pragma once

#include <string_view>
#include <vector>

#include "base/json_on_demand.h"
#include "release/pack_list.h"

namespace norwen {

// Reads a "packs" array into `out`. False when a reading rule is broken: not
// an array of objects, a member given twice or missing ("sha256", "size",
// "frames", "members" are required), a "size" or frame number that is not
// an integer of 64 bits, a frame that is not a pair, a digest that is not a
// string. Other members are checked as skipped values (`text` is the padded
// document). A digest that is not 64 hex digits is noted for
// validate_packs(), not refused here.
bool read_packs(json::ondemand::value& value, std::string_view text, std::vector<Pack>& out);

}  // namespace norwen
