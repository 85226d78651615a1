// The manifest reader as it was before it read with simdjson: a document
// tree from nlohmann's events, then the records from the tree. Kept as the
// reference the differential fuzz target holds the new reader to.
#include "tree_manifest_reader.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "json_value.h"
#include "release/compressed_form.h"

namespace norwen {
namespace {

using Kind = JsonValue::Kind;

// Each reader answers false when the value breaks a rule. Optional members
// leave their default in place when absent.
bool read_string(const JsonValue* v, std::string& out) {
  // A null pointer stands for an absent member, so a required member that is missing fails here
  // just like one of the wrong kind.
  if (v == nullptr || v->kind != Kind::string) return false;
  out = v->string;
  return true;
}

bool read_optional_string(const JsonValue& obj, std::string_view name, std::string& out) {
  const JsonValue* v = obj.find(name);
  // Only absence is excused: a member that is present with another kind, such as a number, still
  // refuses the document.
  return v == nullptr || read_string(v, out);
}

bool read_uint(const JsonValue* v, std::uint64_t max, std::uint64_t& out) {
  // A value above `max` is refused, not clamped, and `out` keeps what it held.
  if (v == nullptr || v->kind != Kind::unsigned_integer || v->unsigned_value > max) return false;
  out = v->unsigned_value;
  return true;
}

bool is_record(const JsonValue* v) {
  // A repeated name refuses the whole object, so the lookups by name that follow have one possible
  // answer.
  return v != nullptr && v->kind == Kind::object && !v->has_duplicate_members();
}

bool read_string_list(const JsonValue& obj, std::string_view name, std::vector<std::string>& out) {
  const JsonValue* v = obj.find(name);
  if (v == nullptr) return true;
  if (v->kind != Kind::array) return false;
  // A list that is present replaces whatever `out` held, so an empty array gives an empty list,
  // while an absent one leaves `out` alone.
  out.clear();
  for (const JsonValue& item : v->items) {
    if (!read_string(&item, out.emplace_back())) return false;
  }
  return true;
}

bool read_file(const JsonValue& v, TreeRules rules, ManifestFile& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!is_record(&v) || !read_string(v.find("path"), out.path) ||
      !read_uint(v.find("size"), kMax, out.size) || !read_string(v.find("sha256"), out.sha256)) {
    return false;
  }
  // The rules are cumulative: a reader from before "zstd" knows no "exec" either, so returning
  // here skips both. A skipped member is not even checked for its kind, so a "zstd" holding a
  // string passes under these rules.
  if (rules == TreeRules::before_compressed_forms) return true;
  const JsonValue* zstd = v.find(kZstdMember);
  if (zstd != nullptr && !read_uint(zstd, kMax, out.zstd.emplace())) return false;
  if (rules == TreeRules::before_exec_marks) return true;
  const JsonValue* exec = v.find(kExecMember);
  // Absent leaves the optional empty, which stays distinct from an explicit false.
  if (exec == nullptr) return true;
  if (exec->kind != Kind::boolean) return false;
  out.exec = exec->boolean;
  return true;
}

// A file entry's "chunks": [size, "sha256"] pairs; a digest that is not 64
// hex digits is kept as malformed for the validation rules.
bool read_chunks(const JsonValue* v, std::size_t file, ChunkLists::Builder& out) {
  // Without "chunks" the builder is never told of this file; an empty array still begins and ends
  // a list for it.
  if (v == nullptr) return true;
  if (v->kind != Kind::array) return false;
  out.begin(file);
  for (const JsonValue& pair : v->items) {
    std::uint64_t size = 0;
    // The length is checked before either item is indexed. A digest that is not a string refuses
    // the document, whereas a string that is not a digest is only marked malformed below.
    if (pair.kind != Kind::array || pair.items.size() != 2 ||
        !read_uint(&pair.items[0], std::numeric_limits<std::uint64_t>::max(), size) ||
        pair.items[1].kind != Kind::string) {
      return false;
    }
    if (const auto digest = parse_digest_hex(pair.items[1].string)) {
      out.add(ChunkRef{*digest, size});
    } else {
      out.add_malformed(size);
    }
  }
  out.end();
  return true;
}

// A file entry's "chunks_zstd": integers of 64 bits.
bool read_chunk_forms(const JsonValue* v, std::size_t file, ChunkLists::Builder& out) {
  if (v == nullptr) return true;
  if (v->kind != Kind::array) return false;
  // The sizes are gathered first, so the builder receives a complete list or nothing.
  std::vector<std::uint64_t> sizes;
  for (const JsonValue& item : v->items) {
    if (!read_uint(&item, std::numeric_limits<std::uint64_t>::max(), sizes.emplace_back())) {
      return false;
    }
  }
  out.add_forms(file, sizes);
  return true;
}

bool read_chunker(const JsonValue* v, std::optional<ChunkerSpec>& out) {
  if (v == nullptr) return true;
  if (!is_record(v)) return false;
  // The spec exists from here on, so an empty object gives a spec with default values, unlike an
  // absent "chunker".
  ChunkerSpec& spec = out.emplace();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Walking the members instead of looking names up is what reveals unknown ones; is_record has
  // ruled out repeats, so no field is set twice.
  for (const JsonValue::Member& m : v->members) {
    bool ok = true;
    if (m.name == "name") {
      ok = read_string(&m.value, spec.name);
    } else if (m.name == "min") {
      ok = read_uint(&m.value, kMax, spec.min);
    } else if (m.name == "avg") {
      ok = read_uint(&m.value, kMax, spec.avg);
    } else if (m.name == "max") {
      ok = read_uint(&m.value, kMax, spec.max);
    } else if (spec.unknown_member.empty()) {
      // With unknown members "a" and then "b", "a" is kept. Their values are not looked at.
      spec.unknown_member = m.name;
    }
    if (!ok) return false;
  }
  return true;
}

bool read_digest(const JsonValue* v, Sha256Bytes& out, bool& well_formed) {
  std::string text;
  if (!read_string(v, text)) return false;
  const auto parsed = parse_digest_hex(text);
  out = parsed.value_or(Sha256Bytes{});
  // The flag is only ever lowered, so one flag can cover a run of digests, as read_pack does for
  // its members; the caller must start it as true.
  if (!parsed) well_formed = false;
  return true;
}

bool read_pack(const JsonValue& v, Pack& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!is_record(&v) || !read_digest(v.find("sha256"), out.sha256, out.sha256_well_formed) ||
      !read_uint(v.find("size"), kMax, out.size)) {
    return false;
  }
  const JsonValue* frames = v.find("frames");
  const JsonValue* members = v.find("members");
  // Both arrays are required, though either may be empty.
  if (frames == nullptr || frames->kind != Kind::array || members == nullptr ||
      members->kind != Kind::array) {
    return false;
  }
  for (const JsonValue& frame : frames->items) {
    if (frame.kind != Kind::array || frame.items.size() != 2) return false;
    PackFrame& f = out.frames.emplace_back();
    if (!read_uint(&frame.items[0], kMax, f.size) || !read_uint(&frame.items[1], kMax, f.members)) {
      return false;
    }
  }
  for (const JsonValue& member : members->items) {
    if (!read_digest(&member, out.members.emplace_back(), out.members_well_formed)) return false;
  }
  return true;
}

// The top-level "patches": objects with four required members.
bool read_patches(const JsonValue* v, std::vector<FilePatch>& out) {
  if (v == nullptr) return true;
  if (v->kind != Kind::array) return false;
  for (const JsonValue& item : v->items) {
    // The entry is appended before it is checked; a failure leaves it half filled, and the caller
    // then drops the whole manifest.
    FilePatch& patch = out.emplace_back();
    if (!is_record(&item) || !read_string(item.find("base"), patch.base) ||
        !read_string(item.find("target"), patch.target) ||
        !read_string(item.find("sha256"), patch.sha256) ||
        !read_uint(item.find("size"), std::numeric_limits<std::uint64_t>::max(), patch.size)) {
      return false;
    }
  }
  return true;
}

bool read_news(const JsonValue& v, NewsItem& out) {
  return is_record(&v) && read_string(v.find("title"), out.title) &&
         read_optional_string(v, "date", out.date) && read_optional_string(v, "url", out.url) &&
         read_optional_string(v, "summary", out.summary);
}

template <class T, class Reader>
bool read_record_list(const JsonValue* v, std::vector<T>& out, Reader reader) {
  // Absence is a failure here, so for an optional list the caller tests for null first, as it does
  // with "news" and "packs".
  if (v == nullptr || v->kind != Kind::array) return false;
  out.clear();
  out.reserve(v->items.size());
  for (const JsonValue& item : v->items) {
    if (!reader(item, out.emplace_back())) return false;
  }
  return true;
}

}  // namespace

// Parses the whole text into a tree, then fills the manifest from it. The first broken rule
// returns nothing and discards the partly filled manifest, which is why the readers above need not
// undo their output.
std::optional<Manifest> read_manifest_with_tree(std::string_view bytes, TreeRules rules) {
  std::optional<JsonValue> doc = parse_strict_json(bytes);
  if (!doc || !is_record(&*doc)) return std::nullopt;
  Manifest m;
  std::uint64_t format = 0;
  // The 32-bit limit makes the cast below lossless: 4294967296 is refused instead of wrapping to
  // 0.
  if (!read_uint(doc->find("format"), std::numeric_limits<std::uint32_t>::max(), format)) {
    return std::nullopt;
  }
  m.format = static_cast<std::uint32_t>(format);
  if (const JsonValue* serial = doc->find("serial")) {
    // Creating the value first keeps a serial of 0 distinct from no serial.
    if (!read_uint(serial, std::numeric_limits<std::uint64_t>::max(), m.serial.emplace())) {
      return std::nullopt;
    }
  }
  if (const JsonValue* expires = doc->find("expires")) {
    if (!read_string(expires, m.expires.emplace())) return std::nullopt;
  }
  const JsonValue* news = doc->find("news");
  std::vector<ManifestFile> files;
  const bool ok =
      read_string(doc->find("version"), m.version) &&
      read_optional_string(*doc, "files_base", m.files_base) &&
      read_string(doc->find("launch"), m.launch) && read_string_list(*doc, "args", m.args) &&
      read_record_list(
          doc->find("files"), files,
          [rules](const JsonValue& v, ManifestFile& out) { return read_file(v, rules, out); }) &&
      read_string_list(*doc, "delete", m.obsolete) &&
      (news == nullptr || read_record_list(news, m.news, read_news)) &&
      read_optional_string(*doc, "status_url", m.status_url) &&
      read_optional_string(*doc, "min_launcher", m.min_launcher);
  if (!ok || !read_chunker(doc->find("chunker"), m.chunker)) return std::nullopt;
  // Under any older rules "packs" is passed over without a look at its kind or content.
  if (const JsonValue* packs = doc->find(kPacksMember);
      packs != nullptr && rules == TreeRules::current) {
    if (!read_record_list(packs, m.packs, read_pack)) return std::nullopt;
  }
  // Each older reader knows what the ones before it knew: before_packs has both chunk forms and
  // patches, before_chunk_forms has patches only, and the three older rules have neither.
  const bool knows_chunk_forms = rules == TreeRules::current || rules == TreeRules::before_packs;
  const bool knows_patches = knows_chunk_forms || rules == TreeRules::before_chunk_forms;
  if (knows_patches && !read_patches(doc->find(kPatchesMember), m.patches)) {
    return std::nullopt;
  }
  m.files = files;
  ChunkLists::Builder chunks;
  const JsonValue* file_list = doc->find("files");
  // `file_list` cannot be null, since `ok` required "files" to be an array. Entries were read in
  // this same order, so `i` is also the file's index in the manifest. "chunks" is read under all
  // rules, and before the compressed sizes of the same file.
  for (std::size_t i = 0; i < file_list->items.size(); ++i) {
    if (!read_chunks(file_list->items[i].find("chunks"), i, chunks)) return std::nullopt;
    if (knows_chunk_forms &&
        !read_chunk_forms(file_list->items[i].find(kChunkFormsMember), i, chunks)) {
      return std::nullopt;
    }
  }
  m.chunks = chunks.finish();
  return m;
}

}  // namespace norwen
