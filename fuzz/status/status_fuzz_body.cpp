// The server status pass-through on arbitrary bytes. It must accept exactly
// the JSON documents within the depth bound that carry no byte-order mark,
// and hand on a compact text of the same value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_limits.h"
#include "base/json_pass_through.h"

namespace {

// The deepest nesting of brackets outside strings; counted without
// recursion, on text of any depth.
std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

int fuzz_status(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto out = norwen::compact_json(text);
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  // nlohmann's acceptor builds no tree, so it is safe at any depth; it
  // takes a NUL for the end of its input, where JSON has none.
  const bool valid =
      !bom && text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  const bool within_bound = depth_of(text) <= norwen::kMaxJsonDepth;
  if (out.has_value() != (valid && within_bound)) std::abort();
  if (!out) return 0;

  // Never longer than what came in (escapes only shrink or keep their
  // length), and a fixed point.
  if (out->size() > text.size()) std::abort();
  const auto again = norwen::compact_json(*out);
  if (!again || *again != *out) std::abort();
  // The same value, members in the same order; both trees are within the bound.
  using Json = nlohmann::ordered_json;
  if (Json::parse(text) != Json::parse(*out)) std::abort();
  return 0;
}
