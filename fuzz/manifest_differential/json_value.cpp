#include "json_value.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_limits.h"

namespace norwen {
namespace {

// Builds a JsonValue tree from nlohmann's SAX events; nlohmann does the
// tokenising (escapes, UTF-8 validation, number classification).
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonValue root;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::boolean;
    v.boolean = val;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t val) override {
    JsonValue v;
    if (val < 0) {
      v.kind = JsonValue::Kind::negative_integer;
    } else {
      v.kind = JsonValue::Kind::unsigned_integer;
      v.unsigned_value = static_cast<std::uint64_t>(val);
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::unsigned_integer;
    v.unsigned_value = val;
    return put(std::move(v));
  }
  // nlohmann also reports integers beyond 64 bits here.
  bool number_float(number_float_t, const string_t&) override {
    JsonValue v;
    v.kind = JsonValue::Kind::other_number;
    return put(std::move(v));
  }
  bool string(string_t& val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::string;
    v.string = std::move(val);
    return put(std::move(v));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::object;
    return open(std::move(v));
  }
  bool key(string_t& val) override {
    pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::array;
    return open(std::move(v));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Places a finished value into its parent. The stack holds pointers into
  // the tree; a parent's vector only grows while its last child is closed, so
  // no pointer on the stack is ever invalidated.
  JsonValue* attach(JsonValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JsonValue* parent = stack_.back();
    if (parent->kind == JsonValue::Kind::array) {
      parent->items.push_back(std::move(v));
      return &parent->items.back();
    }
    parent->members.push_back({std::move(pending_key_), std::move(v)});
    return &parent->members.back().value;
  }
  bool put(JsonValue v) {
    attach(std::move(v));
    return true;
  }
  bool open(JsonValue v) {
    // The tree's destructor recurses once per level, so the depth is bounded
    // before the level is built.
    if (stack_.size() >= kMaxJsonDepth) return false;
    stack_.push_back(attach(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<JsonValue*> stack_;
  std::string pending_key_;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

bool JsonValue::has_duplicate_members() const {
  std::vector<std::string_view> names;
  names.reserve(members.size());
  for (const Member& m : members) names.push_back(m.name);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

std::optional<JsonValue> parse_strict_json(std::string_view text) {
  // nlohmann skips a leading byte-order mark silently; the documents we read
  // must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann also stops at a NUL as if the input ended there, so a document
  // followed by a NUL and anything at all would read; no JSON text holds a
  // NUL outside a string, and inside one it must be escaped.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  // strict = true rejects anything but whitespace after the value.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

}  // namespace norwen
