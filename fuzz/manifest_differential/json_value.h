// A JSON document tree for strict readers. Unlike a map-based tree it keeps
// every member of an object in order, duplicates included, and it tells
// integers from other numbers, so readers can enforce rules that a
// forgiving parser would hide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norwen {

struct JsonValue {
  enum class Kind {
    null,
    boolean,
    unsigned_integer,  // a number without fraction or exponent, 0..2^64-1
    negative_integer,  // a number without fraction or exponent, below 0
    other_number,      // fraction, exponent, or out of the 64-bit range
    string,
    array,
    object,
  };

  struct Member;

  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<Member> members;

  // The first member named `name`, or nullptr.
  const JsonValue* find(std::string_view name) const;
  // True when two members of this object share a name.
  bool has_duplicate_members() const;
};

struct JsonValue::Member {
  std::string name;
  JsonValue value;
};

// Parses one JSON document: UTF-8, no byte-order mark, only whitespace around
// the value, nested no deeper than kMaxJsonDepth. Returns nothing when the
// text breaks any of these rules.
std::optional<JsonValue> parse_strict_json(std::string_view text);

}  // namespace norwen
