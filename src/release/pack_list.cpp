#include "release/pack_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/json_text.h"
#include "base/saturating_add.h"
#include "release/manifest.h"
#include "release/pack_list_json.h"

namespace norwen {
namespace {

namespace ondemand = json::ondemand;

Error pack_error(std::string detail) {
  return Error(ErrorCode::bad_manifest, std::move(detail));
}

// Digests are uniformly spread: their first bytes are a good hash.
struct DigestHash {
  std::size_t operator()(const Sha256Bytes& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// The size of each content of the release, or nothing for a content whose
// files disagree on it.
using ContentSizes = std::unordered_map<Sha256Bytes, std::optional<std::uint64_t>, DigestHash>;

ContentSizes content_sizes(const Manifest& manifest) {
  ContentSizes sizes;
  sizes.reserve(manifest.files.size());
  for (const ManifestFileView file : manifest.files) {
    const auto digest = parse_digest_hex(file.sha256);
    if (!digest) continue;
    auto [it, fresh] = sizes.emplace(*digest, file.size);
    if (!fresh && it->second != file.size) it->second.reset();
  }
  return sizes;
}

bool read_size(ondemand::value& value, std::uint64_t& out) {
  return json::read_integer(value, std::numeric_limits<std::uint64_t>::max(),
                            json::NegativeZero::accept, out);
}

bool read_digest(ondemand::value& value, Sha256Bytes& out, bool& well_formed) {
  std::string_view text;
  if (!json::read_string(value, text)) return false;
  if (const auto parsed = parse_digest_hex(text)) {
    out = *parsed;
  } else {
    out = {};
    well_formed = false;
  }
  return true;
}

bool read_frames(ondemand::value& value, std::vector<PackFrame>& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  out.clear();
  for (auto item : list) {
    ondemand::array pair;
    if (std::move(item).get_array().get(pair)) return false;
    PackFrame frame;
    std::size_t seen = 0;
    for (auto element : pair) {
      ondemand::value v;
      if (std::move(element).get(v) || seen >= 2) return false;
      if (!read_size(v, seen == 0 ? frame.size : frame.members)) return false;
      ++seen;
    }
    if (seen != 2) return false;
    out.push_back(frame);
  }
  return true;
}

bool read_members(ondemand::value& value, Pack& pack) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  pack.members.clear();
  for (auto item : list) {
    ondemand::value v;
    if (std::move(item).get(v) ||
        !read_digest(v, pack.members.emplace_back(), pack.members_well_formed)) {
      return false;
    }
  }
  return true;
}

bool read_pack(ondemand::object& object, std::string_view text, Pack& pack) {
  unsigned seen = 0;  // sha256 1, size 2, frames 4, members 8
  std::vector<std::string_view> names;
  const bool read =
      json::read_members(object, names, [&](std::string_view name, ondemand::value& v) {
        if (name == "sha256") {
          seen |= 1;
          return read_digest(v, pack.sha256, pack.sha256_well_formed);
        }
        if (name == "size") {
          seen |= 2;
          return read_size(v, pack.size);
        }
        if (name == "frames") {
          seen |= 4;
          return read_frames(v, pack.frames);
        }
        if (name == "members") {
          seen |= 8;
          return read_members(v, pack);
        }
        return json::check_skipped(v, 3, text);
      });
  return read && seen == 15;
}

Status validate_pack(const Pack& pack, std::size_t index, const ContentSizes& sizes,
                     std::unordered_set<Sha256Bytes, DigestHash>& packed) {
  const std::string which = "pack " + std::to_string(index);
  if (!pack.sha256_well_formed) return pack_error("invalid sha256 for " + which);
  if (!pack.members_well_formed) return pack_error("invalid member sha256 in " + which);
  if (pack.members.empty()) return pack_error(which + " has no members");
  std::vector<std::uint64_t> member_sizes;
  member_sizes.reserve(pack.members.size());
  for (const Sha256Bytes& member : pack.members) {
    const std::string named = which + " member " + digest_hex(member);
    const auto it = sizes.find(member);
    if (it == sizes.end()) return pack_error(named + " is no file of the release");
    if (!it->second) return pack_error("files of " + named + " disagree on its size");
    if (*it->second == 0) return pack_error(named + " is empty");
    if (!packed.insert(member).second) return pack_error(named + " is packed twice");
    member_sizes.push_back(*it->second);
  }
  if (pack.frames.empty()) return pack_error(which + " has no frames");
  std::size_t next = 0;  // the first member of the frame
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < pack.frames.size(); ++k) {
    const PackFrame& frame = pack.frames[k];
    const std::string frame_name = "frame " + std::to_string(k) + " of " + which;
    if (frame.members == 0) return pack_error(frame_name + " holds no members");
    if (frame.size == 0) return pack_error(frame_name + " is empty");
    if (frame.members > member_sizes.size() - next) {
      return pack_error("frames of " + which + " hold more than its " +
                        std::to_string(member_sizes.size()) + " members");
    }
    std::uint64_t decoded = 0;
    for (std::size_t m = next; m < next + frame.members; ++m) {
      decoded = saturating_add(decoded, member_sizes[m]);
    }
    next += static_cast<std::size_t>(frame.members);
    if (frame.size > pack_frame_bound(decoded)) {
      return pack_error(frame_name + " is " + std::to_string(frame.size) +
                        " bytes, more than its " + std::to_string(decoded) +
                        " bytes of members can take");
    }
    bytes = saturating_add(bytes, frame.size);
  }
  if (next != member_sizes.size()) {
    return pack_error("frames of " + which + " hold " + std::to_string(next) + " members, not " +
                      std::to_string(member_sizes.size()));
  }
  if (bytes != pack.size) {
    return pack_error("frames of " + which + " add up to " + std::to_string(bytes) +
                      " bytes, not " + std::to_string(pack.size));
  }
  return {};
}

PackLayout layout_of(const Pack& pack, const ContentSizes& sizes) {
  PackLayout layout;
  layout.member_sizes.reserve(pack.members.size());
  for (const Sha256Bytes& member : pack.members) {
    const auto it = sizes.find(member);
    layout.member_sizes.push_back(it != sizes.end() && it->second ? *it->second : 0);
  }
  std::uint64_t offset = 0;
  std::size_t first = 0;
  for (const PackFrame& frame : pack.frames) {
    layout.frame_offsets.push_back(offset);
    layout.frame_first.push_back(first);
    offset += frame.size;
    first += static_cast<std::size_t>(frame.members);
  }
  layout.frame_offsets.push_back(offset);
  layout.frame_first.push_back(first);
  return layout;
}

}  // namespace

PackLayout pack_layout(const Manifest& manifest, const Pack& pack) {
  return layout_of(pack, content_sizes(manifest));
}

std::vector<PackLayout> pack_layouts(const Manifest& manifest) {
  std::vector<PackLayout> layouts;
  if (manifest.packs.empty()) return layouts;
  const ContentSizes sizes = content_sizes(manifest);
  layouts.reserve(manifest.packs.size());
  for (const Pack& pack : manifest.packs) layouts.push_back(layout_of(pack, sizes));
  return layouts;
}

Status validate_packs(const Manifest& manifest) {
  if (manifest.packs.empty()) return {};
  const ContentSizes sizes = content_sizes(manifest);
  std::unordered_set<Sha256Bytes, DigestHash> packed;
  for (std::size_t i = 0; i < manifest.packs.size(); ++i) {
    NORWEN_TRY(validate_pack(manifest.packs[i], i, sizes, packed));
  }
  return {};
}

void append_packs(std::string& out, const std::vector<Pack>& packs) {
  out += "\"";
  out += kPacksMember;
  out += "\": [";
  for (std::size_t i = 0; i < packs.size(); ++i) {
    const Pack& pack = packs[i];
    out += i > 0 ? ",\n    " : "\n    ";
    out += "{\"sha256\": \"";
    out += digest_hex(pack.sha256);
    out += "\", \"size\": ";
    append_json_number(out, pack.size);
    out += ",\n     \"frames\": [";
    for (std::size_t k = 0; k < pack.frames.size(); ++k) {
      if (k > 0) out += ", ";
      out += '[';
      append_json_number(out, pack.frames[k].size);
      out += ", ";
      append_json_number(out, pack.frames[k].members);
      out += ']';
    }
    out += "],\n     \"members\": [";
    for (std::size_t m = 0; m < pack.members.size(); ++m) {
      if (m > 0) out += ", ";
      out += '"';
      out += digest_hex(pack.members[m]);
      out += '"';
    }
    out += "]}";
  }
  out += packs.empty() ? "]" : "\n  ]";
}

bool read_packs(ondemand::value& value, std::string_view text, std::vector<Pack>& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  out.clear();
  for (auto item : list) {
    ondemand::object object;
    if (std::move(item).get_object().get(object)) return false;
    if (!read_pack(object, text, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace norwen
