#include "base/json_pass_through.h"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json_limits.h"
#include "base/json_text.h"

namespace norwen {
namespace {

// Checks the document and keeps its strings, names and values alike,
// decoded in the order they appear; nlohmann does the tokenising, the
// escapes and the UTF-8 checks. It builds no tree, so depth costs nothing
// but the bound.
class Checker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> strings;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    strings.push_back(std::move(value));
    return true;
  }
  bool key(string_t& name) override {
    strings.push_back(std::move(name));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool end_array() override { return --depth_, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One past the closing quote of the string token that opens at `i`, in text
// already known to be valid.
std::size_t string_end(std::string_view text, std::size_t i) {
  for (++i; text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

}  // namespace

std::optional<std::string> compact_json(std::string_view text) {
  // nlohmann steps over a byte-order mark; the manifest and index readers
  // refuse one, and so does this.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // nlohmann stops at a NUL as if the input ended there; no JSON text holds
  // one outside a string, and inside a string it must be escaped.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Checker checker;
  // strict = true: nothing but white space after the value.
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &checker,
                                 nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  // The text is one valid document now, so a flat walk over its tokens can
  // copy it: white space between tokens goes, strings are written again from
  // their decoded form, and numbers, literals and brackets stay as written.
  std::string out;
  out.reserve(text.size());
  std::size_t next_string = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (is_json_space(c)) {
      ++i;
    } else if (c == '"') {
      try {
        append_json_string(out, checker.strings.at(next_string++));
      } catch (const std::exception&) {
        return std::nullopt;  // cannot happen for checked text; nothing may throw past here
      }
      i = string_end(text, i);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace norwen
