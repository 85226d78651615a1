// What the readers that walk a document with simdjson's On-Demand parser
// (the manifest and the local index) need beyond that parser. On-Demand
// reads values only when asked and steps over the rest without checking it;
// these helpers check what it would not, so a reader refuses exactly the
// documents that are not JSON, whatever it skips.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace norwen::json {

namespace ondemand = simdjson::ondemand;

// True when `text` begins with a UTF-8 byte-order mark, which these
// documents must not carry.
bool has_byte_order_mark(std::string_view text);

// Checks the value `value` points at, without consuming it, so the parser
// can step over it afterwards: one well-formed JSON value, nested no deeper
// than kMaxJsonDepth counting the `depth` levels that hold it, and ended by
// white space or a delimiter. `text` is the whole padded document. Numbers
// follow the reading rules of the JSON library the launcher writes with:
// one whose value overflows a double is refused.
bool check_skipped(ondemand::value& value, std::size_t depth, std::string_view text);

// True when `text` is one JSON text under the same rules as check_skipped:
// one value, white space around it and nothing else. On-Demand steps over
// separators it does not expect in some positions (a colon where a comma
// belongs, a closing bracket too many), so a reader that must refuse what
// any JSON reader refuses checks the whole text once with this first.
bool check_document(std::string_view text);

enum class NegativeZero { refuse, accept };

// The integer `value` holds, when it is written as one (no fraction, no
// exponent, no sign but an optional "-0") and is at most `max`; false
// otherwise. The value is not consumed.
bool read_integer(ondemand::value& value, std::uint64_t max, NegativeZero negative_zero,
                  std::uint64_t& out);

// The string `value` holds: a view of the document's own bytes when the
// string has no escapes, else its text unescaped into the parser's buffer.
// Either stays valid while the parser and the document text live. False when
// the value is no string. The value is consumed only in the second case.
bool read_string(ondemand::value& value, std::string_view& out);

// The member's name, the same way.
bool read_key(ondemand::field& field, std::string_view& out);

// Walks the members of `object` in order, handing each to
// `read(name, value)`, and answers whether the object is well formed,
// `read` took every member and no name came twice. `names` is the caller's
// scratch room, so that a reader of many records allocates it once.
template <class Read>
bool read_members(ondemand::object& object, std::vector<std::string_view>& names, Read&& read) {
  names.clear();
  for (auto member : object) {
    ondemand::field field;
    std::string_view name;
    if (std::move(member).get(field) || !read_key(field, name)) return false;
    names.push_back(name);
    if (!read(name, field.value())) return false;
  }
  // Sorting keeps a record with very many members cheap.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// True when nothing but white space follows the document's top-level value,
// which has been read or stepped over.
bool at_document_end(ondemand::document& document);

}  // namespace norwen::json
