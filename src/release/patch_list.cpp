/*
 * Turns the "patches" member of a manifest into records, judges them and writes them back.
 * read_patches settles only the JSON shape, so a digest of any text and a size of 0 get through
 * it. validate_patches then holds the filled list against the manifest's file entries and stops at
 * the first broken rule, so it has to run after both lists are read. append_patches checks nothing
 * but that the digests are UTF-8.
 */
#include "release/patch_list.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "release/chunk_list.h"
#include "release/manifest.h"
#include "release/patch_list_json.h"

namespace norwen {
namespace {

namespace ondemand = json::ondemand;

Error patch_error(std::size_t i, const std::string& detail) {
  return Error(ErrorCode::bad_manifest, "patches[" + std::to_string(i) + "]: " + detail);
}

bool read_size(ondemand::value& value, std::uint64_t& out) {
  return json::read_integer(value, std::numeric_limits<std::uint64_t>::max(),
                            json::NegativeZero::accept, out);
}

// Copies the text, since the parser's view does not own its bytes and the record outlives the
// parse.
bool read_text(ondemand::value& value, std::string& out) {
  std::string_view text;
  if (!json::read_string(value, text)) return false;
  out.assign(text);
  return true;
}

}  // namespace

Status validate_patches(const Manifest& manifest) {
  if (manifest.patches.empty()) return {};
  // Two entries of one content are one size in a release that verifies; the
  // smallest bounds a patch for every one of them.
  std::unordered_map<std::string, std::uint64_t> target_size;
  for (const ManifestFileView file : manifest.files) {
    // Keyed in lower case, so entries that spell one digest differently share one size.
    const std::string digest = to_lower_ascii(std::string(file.sha256));
    auto [it, fresh] = target_size.emplace(digest, file.size);
    // Entries of 900 and 700 bytes for one digest leave 700, so a patch of 800 bytes is refused.
    if (!fresh) it->second = std::min(it->second, file.size);
  }
  // Maps a base and target pair to the index of the patch that first used it, which the error for
  // a repeat names.
  std::map<std::pair<std::string, std::string>, std::size_t> seen;
  for (std::size_t i = 0; i < manifest.patches.size(); ++i) {
    const FilePatch& patch = manifest.patches[i];
    // Runs before the lookups below, so that the digest quoted in their error is known to be 64
    // hex digits.
    for (const auto& [name, digest] :
         {std::pair{"base", &patch.base}, std::pair{"target", &patch.target},
          std::pair{"sha256", &patch.sha256}}) {
      if (!parse_digest_hex(*digest)) {
        return patch_error(i, std::string(name) + " is not 64 hex digits");
      }
    }
    std::string base = to_lower_ascii(patch.base);
    std::string target = to_lower_ascii(patch.target);
    if (base == target) return patch_error(i, "base and target are the same content");
    const auto size = target_size.find(target);
    if (size == target_size.end()) {
      return patch_error(i, "target " + target + " is no file of the release");
    }
    if (patch.size == 0) return patch_error(i, "size is 0");
    // For a target of 700 bytes, 699 passes and 700 does not. An empty target can have no patch: 0
    // fails above and every other size fails here.
    if (patch.size >= size->second) {
      return patch_error(i, "size " + std::to_string(patch.size) +
                                " is not below the target's size " + std::to_string(size->second));
    }
    // Both strings are moved from here on, so the error below names the earlier patch by index
    // instead of quoting them.
    const auto [it, fresh] = seen.emplace(std::pair(std::move(base), std::move(target)), i);
    if (!fresh) {
      return patch_error(i,
                         "the same base and target as patches[" + std::to_string(it->second) + "]");
    }
  }
  return {};
}

Status append_patches(std::string& out, std::span<const FilePatch> patches) {
  out += "\"";
  out += kPatchesMember;
  out += "\": [";
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const FilePatch& patch = patches[i];
    out += i == 0 ? "\n    {" : ",\n    {";
    for (const auto& [name, text] :
         {std::pair{"base", &patch.base}, std::pair{"target", &patch.target},
          std::pair{"sha256", &patch.sha256}}) {
      // On failure `out` keeps what was appended so far, an unfinished list, so the caller must
      // not use it.
      if (!utf8::is_valid(*text)) {
        return Error(ErrorCode::bad_manifest,
                     std::string("patches ") + name + " is not UTF-8 text");
      }
      out += '"';
      out += name;
      out += "\": ";
      append_json_string(out, *text);
      // The comma is right after each digest because "size" always follows.
      out += ", ";
    }
    out += "\"size\": ";
    append_json_number(out, patch.size);
    out += '}';
  }
  out += patches.empty() ? "]" : "\n  ]";
  return {};
}

bool read_patches(ondemand::value& value, std::string_view text, std::vector<FilePatch>& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  // Cleared only once the value is known to be an array. A failure further down leaves the records
  // read so far, the last perhaps half filled.
  out.clear();
  std::vector<std::string_view> names;
  for (auto item : list) {
    ondemand::object record;
    if (std::move(item).get_object().get(record)) return false;
    FilePatch& patch = out.emplace_back();
    // One bit per required member: all four make 15, while a record without "size" ends at 7 and
    // is refused. A repeated member leaves the mask unchanged, so the mask alone cannot show it.
    unsigned seen = 0;  // base 1, target 2, sha256 4, size 8
    const bool read =
        json::read_members(record, names, [&](std::string_view name, ondemand::value& v) {
          if (name == "base") {
            seen |= 1;
            return read_text(v, patch.base);
          }
          if (name == "target") {
            seen |= 2;
            return read_text(v, patch.target);
          }
          if (name == "sha256") {
            seen |= 4;
            return read_text(v, patch.sha256);
          }
          if (name == "size") {
            seen |= 8;
            return read_size(v, patch.size);
          }
          return json::check_skipped(v, 3, text);
        });
    if (!read || seen != 15) return false;
  }
  return true;
}

}  // namespace norwen
