#include "release/install_path.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"
#include "release/install_layout.h"

namespace norwen {
namespace {

// The code point at `i` and its length in `len`. A byte that does not start
// a well-formed sequence stands for itself (manifest paths come from JSON
// strings and are valid UTF-8 already).
char32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  const utf8::Decoded d = utf8::decode_at(s, i);
  len = d.valid ? d.length : 1;
  return d.valid ? d.code_point : static_cast<unsigned char>(s[i]);
}

// Characters a reader could not see or tell apart in an error text: controls,
// separators other than the blank, invisible format characters, private-use
// and non-characters.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
      cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0x0600 && cp <= 0x0605) ||
      cp == 0x061C || cp == 0x06DD || cp == 0x070F || cp == 0x180E) {
    return false;
  }
  if ((cp >= 0xD800 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE ||
      (cp >= 0xE0000 && cp <= 0xE007F) || cp >= 0xF0000) {
    return false;
  }
  return true;
}

const char kHex[] = "0123456789abcdef";

Error invalid_path(std::string_view manifest_path) {
  return Error(ErrorCode::bad_manifest, "invalid path " + quoted_literal(manifest_path));
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = next_code_point(text, i, len);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(i, len));
        } else {
          std::string hex;
          for (char32_t v = cp; v != 0 || hex.empty(); v >>= 4)
            hex.insert(hex.begin(), kHex[v & 0xF]);
          out += "\\u{" + hex + "}";
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

bool is_blank_or_dot(char c) {
  return c == ' ' || c == '.';
}

// Whether Windows takes `name` for a device: CON, PRN, AUX, NUL, COM1 to
// COM9 and LPT1 to LPT9 (and COM or LPT with a superscript 1, 2 or 3) in any
// letter case, alone or followed by an extension: Windows matches devices
// against the part before the first dot, blanks at its end dropped, so
// "NUL.txt" and "nul .tar.gz" are NUL too.
bool is_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ignoring_ascii_case(base, device)) return true;
  }
  if (base.size() < 4 || !(equals_ignoring_ascii_case(base.substr(0, 3), "COM") ||
                           equals_ignoring_ascii_case(base.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Whether `name` is one of the short names Windows may give the bookkeeping
// folder on a volume that keeps 8.3 names ("NORWEN~1").
bool is_short_bookkeeping_name(std::string_view name) {
  if (name.size() < 8 || !starts_with_ignoring_ascii_case(name, "norwen~")) return false;
  return std::all_of(name.begin() + 7, name.end(), is_ascii_digit);
}

}  // namespace

std::optional<std::string_view> windows_name_flaw(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const char32_t cp = next_code_point(name, i, len);
    i += len;
    // Windows refuses C0 controls; DEL and C1 controls, which it takes, are
    // no more use in a file name and can steer a terminal that shows one.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return "it holds a control character";
    if (cp < 0x80 &&
        std::string_view("<>\"|?*").find(static_cast<char>(cp)) != std::string_view::npos) {
      return "it holds one of the characters < > \" | ? * that Windows does not allow in names";
    }
  }
  if (!name.empty() && is_blank_or_dot(name.back())) {
    return "it ends in a dot or a blank, which Windows drops from names";
  }
  if (is_device_name(name)) return "it is a name that Windows keeps for a device";
  return std::nullopt;
}

namespace {

// Applies the path rule: false when `manifest_path` is refused. `joined`,
// when given, receives the path's names joined by single slashes.
bool walk_relative_path(std::string_view manifest_path, std::string* joined) {
  // A NUL would cut the path short where the operating system reads it.
  if (manifest_path.empty() || manifest_path.find('\0') != std::string_view::npos ||
      manifest_path.find('\\') != std::string_view::npos ||
      manifest_path.find(':') != std::string_view::npos || manifest_path.front() == '/') {
    return false;
  }
  bool named = false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = manifest_path.find('/', start);
    const std::string_view segment = manifest_path.substr(start, end - start);
    if (segment == ".." || (first && segment == ".")) return false;
    if (!segment.empty() && segment != ".") {
      // The install folder lies on a Windows file system, which ignores
      // case and may give folders 8.3 short names: every spelling of the
      // bookkeeping folder's name is kept out (".norwen." and ".norwen "
      // fall to the next test, as Windows reads them as ".norwen").
      if (!named && (is_bookkeeping_name(segment) || is_short_bookkeeping_name(segment))) {
        return false;
      }
      if (windows_name_flaw(segment)) return false;
      if (joined != nullptr) {
        if (named) joined->push_back('/');
        joined->append(segment);
      }
      named = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return named;
}

}  // namespace

Status check_relative_path(std::string_view manifest_path) {
  if (!walk_relative_path(manifest_path, nullptr)) return invalid_path(manifest_path);
  return {};
}

Result<std::filesystem::path> safe_relative_path(std::string_view manifest_path) {
  // Joined first and parsed once: appending name by name parses the whole
  // path again each time, and a release can list a hundred thousand paths.
  std::string joined;
  joined.reserve(manifest_path.size());
  if (!walk_relative_path(manifest_path, &joined)) return invalid_path(manifest_path);
  return std::filesystem::path(std::move(joined));
}

namespace {

// The next name of a path from `pos` on, skipping empty and "." segments;
// empty at the end.
std::string_view next_name(std::string_view path, std::size_t& pos) {
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    pos = end + 1;
    if (!name.empty() && name != ".") return name;
  }
  return {};
}

}  // namespace

bool same_install_path(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view x = next_name(a, i);
    const std::string_view y = next_name(b, j);
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

namespace {

// FNV-1a over the path's names, "/" between them, ASCII letters folded.
std::uint64_t folded_hash(std::string_view path) {
  std::uint64_t hash = 14695981039346656037u;
  const auto mix = [&hash](char c) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  };
  std::size_t pos = 0;
  bool first = true;
  for (std::string_view name; !(name = next_name(path, pos)).empty(); first = false) {
    if (!first) mix('/');
    for (const char c : name) mix(to_lower_ascii(c));
  }
  return hash;
}

// Whether two paths have the same names, ASCII letter case aside.
bool same_names_ignoring_case(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    const std::string_view x = next_name(a, i);
    const std::string_view y = next_name(b, j);
    if (!equals_ignoring_ascii_case(x, y)) return false;
    if (x.empty()) return true;
  }
}

}  // namespace

Status PathsByFile::add(std::string_view manifest_path) {
  const std::uint64_t hash = folded_hash(manifest_path);
  if (2 * (paths_.size() + 1) > slots_.size()) {
    // A power of two, at most half full.
    slots_.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * (paths_.size() + 1))), 0);
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      std::size_t s = hashes_[k] & (slots_.size() - 1);
      while (slots_[s] != 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = static_cast<std::uint32_t>(k + 1);
    }
  }
  std::size_t s = hash & (slots_.size() - 1);
  for (; slots_[s] != 0; s = (s + 1) & (slots_.size() - 1)) {
    const std::size_t k = slots_[s] - 1;
    if (hashes_[k] != hash || !same_names_ignoring_case(paths_[k], manifest_path)) continue;
    // Spellings of one name ("a//b", "a/b") are one target to the update run
    // as well; only letter case tells apart what the players' disk does not.
    if (same_install_path(paths_[k], manifest_path)) return {};
    return Error(ErrorCode::bad_manifest, "invalid path " + quoted_literal(manifest_path) +
                                              ": names the same file as " +
                                              quoted_literal(paths_[k]) + " on Windows");
  }
  slots_[s] = static_cast<std::uint32_t>(paths_.size() + 1);
  paths_.push_back(manifest_path);
  hashes_.push_back(hash);
  return {};
}

}  // namespace norwen
