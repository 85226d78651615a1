#include "release/manifest.h"

#include <simdjson.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/ascii.h"
#include "base/json_on_demand.h"
#include "release/chunk_list_json.h"
#include "release/compressed_form.h"
#include "release/install_path.h"
#include "release/pack_list_json.h"
#include "release/patch_list_json.h"
#include "release/utc_time.h"

namespace norwen {
namespace {

namespace ondemand = simdjson::ondemand;
using json::NegativeZero;

bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), is_ascii_hex_digit);
}

bool read_string(ondemand::value& value, std::string& out) {
  std::string_view text;
  if (!json::read_string(value, text)) return false;
  out.assign(text);
  return true;
}

bool read_size(ondemand::value& value, std::uint64_t& out) {
  return json::read_integer(value, std::numeric_limits<std::uint64_t>::max(), NegativeZero::accept,
                            out);
}

bool read_bool(ondemand::value& value, bool& out) {
  return !value.get_bool().get(out);
}

bool read_string_list(ondemand::value& value, std::vector<std::string>& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  out.clear();
  for (auto item : list) {
    ondemand::value element;
    if (std::move(item).get(element) || !read_string(element, out.emplace_back())) return false;
  }
  return true;
}

// Reads the document straight into a Manifest in one walk with simdjson's
// On-Demand parser: no tree of the document, and each string copied once,
// into the record that owns it. Each step answers false when a rule is
// broken; the names of a record's members are kept, decoded, to refuse a
// name given twice.
class ManifestReader {
 public:
  // `text` is the padded document the parser walks.
  ManifestReader(std::string_view text, BufferAdvice advise) : text_(text), advise_(advise) {}

  bool read(ondemand::document& document, Manifest& m) {
    ondemand::object top;
    if (document.get_object().get(top)) return false;
    bool has_format = false, has_version = false, has_launch = false, has_files = false;
    std::vector<std::string_view> names;
    const bool read =
        json::read_members(top, names, [&](std::string_view name, ondemand::value& value) {
          bool ok = true;
          if (name == "format") {
            std::uint64_t format = 0;
            ok = json::read_integer(value, std::numeric_limits<std::uint32_t>::max(),
                                    NegativeZero::accept, format);
            m.format = static_cast<std::uint32_t>(format);
            has_format = true;
          } else if (name == "version") {
            ok = has_version = read_string(value, m.version);
          } else if (name == "serial") {
            ok = read_size(value, m.serial.emplace());
          } else if (name == "expires") {
            ok = read_string(value, m.expires.emplace());
          } else if (name == "files_base") {
            ok = read_string(value, m.files_base);
          } else if (name == "launch") {
            ok = has_launch = read_string(value, m.launch);
          } else if (name == "args") {
            ok = read_string_list(value, m.args);
          } else if (name == "files") {
            ok = has_files = read_files(value, m.files);
          } else if (name == "delete") {
            ok = read_string_list(value, m.obsolete);
          } else if (name == "news") {
            ok = read_news(value, m.news);
          } else if (name == "status_url") {
            ok = read_string(value, m.status_url);
          } else if (name == "min_launcher") {
            ok = read_string(value, m.min_launcher);
          } else if (name == "chunker") {
            ok = read_chunker(value, text_, m.chunker.emplace());
          } else if (name == kPacksMember) {
            ok = read_packs(value, text_, m.packs);
          } else if (name == kPatchesMember) {
            ok = read_patches(value, text_, m.patches);
          } else {
            ok = json::check_skipped(value, 1, text_);
          }
          return ok;
        });
    if (!read) return false;
    m.chunks = chunks_.finish();
    return has_format && has_version && has_launch && has_files && json::at_document_end(document);
  }

 private:
  // The array `value` of records: `start(count)` once with their number,
  // then for each record `member(name, value)` per member and `complete()`
  // after its last, which answers whether the record was whole.
  template <class Start, class Member, class Complete>
  bool read_records(ondemand::value& value, Start start, Member member, Complete complete) {
    ondemand::array list;
    if (value.get_array().get(list)) return false;
    // Counted first, a cheap pass over the parser's index, so that a list of
    // a hundred thousand records is laid out once instead of being copied
    // as it grows.
    std::size_t count = 0;
    if (list.count_elements().get(count)) return false;
    start(count);
    for (auto item : list) {
      ondemand::object record;
      if (std::move(item).get_object().get(record)) return false;
      if (!json::read_members(record, names_, member) || !complete()) return false;
    }
    return true;
  }

  bool read_files(ondemand::value& value, ManifestFiles& out) {
    unsigned seen = 0;      // path 1, size 2, sha256 4
    ManifestFileView file;  // views into the document or the parser's buffer
    const auto start = [&](std::size_t count) {
      out.clear();
      // The texts are never longer than the document that spells them.
      out.reserve(count, text_.size(), advise_);
    };
    const auto member = [&](std::string_view name, ondemand::value& v) {
      if (name == "path") return seen |= 1, json::read_string(v, file.path);
      if (name == "size") return seen |= 2, read_size(v, file.size);
      if (name == "sha256") return seen |= 4, json::read_string(v, file.sha256);
      if (name == "chunks") return read_chunk_list(v, out.size(), chunks_);
      if (name == kChunkFormsMember) return read_chunk_forms(v, out.size(), chunks_);
      if (name == kZstdMember) return read_size(v, file.zstd.emplace());
      if (name == kExecMember) return read_bool(v, file.exec.emplace());
      return json::check_skipped(v, 3, text_);
    };
    const auto complete = [&] {
      if (std::exchange(seen, 0) != 7) return false;
      out.append(file.path, file.size, file.sha256, std::exchange(file.zstd, std::nullopt),
                 std::exchange(file.exec, std::nullopt));
      return true;
    };
    return read_records(value, start, member, complete);
  }

  bool read_news(ondemand::value& value, std::vector<NewsItem>& out) {
    bool has_title = false;
    NewsItem item;
    const auto start = [&](std::size_t count) {
      out.clear();
      out.reserve(count);
    };
    const auto member = [&](std::string_view name, ondemand::value& v) {
      if (name == "title") return has_title = true, read_string(v, item.title);
      if (name == "date") return read_string(v, item.date);
      if (name == "url") return read_string(v, item.url);
      if (name == "summary") return read_string(v, item.summary);
      return json::check_skipped(v, 3, text_);
    };
    const auto complete = [&] {
      if (!std::exchange(has_title, false)) return false;
      out.push_back(std::exchange(item, NewsItem{}));
      return true;
    };
    return read_records(value, start, member, complete);
  }

  std::string_view text_;
  BufferAdvice advise_;
  std::vector<std::string_view> names_;  // of the record being read
  ChunkLists::Builder chunks_;           // of the file entries read so far
};

// The key under which the disk of a player on Windows sees a path that
// passed the path rule: its names without empty and "." ones, ASCII letters
// in lower case.
std::string install_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (!key.empty()) key += '/';
    for (const char c : name) key += to_lower_ascii(c);
  }
  return key;
}

// A delete entry that names one of the release's own files would remove it
// after every update, so the install would never be complete.
Status check_delete_list(const Manifest& manifest) {
  if (manifest.obsolete.empty()) return {};
  std::unordered_map<std::string, std::string_view> doomed;
  for (const std::string& path : manifest.obsolete) doomed.emplace(install_path_key(path), path);
  for (const ManifestFileView file : manifest.files) {
    if (const auto it = doomed.find(install_path_key(file.path)); it != doomed.end()) {
      return Error(ErrorCode::bad_manifest,
                   "delete entry " + quoted_literal(it->second) + " names a file of the release");
    }
  }
  return {};
}

// The manifest in `text`, or nothing when a rule is broken.
std::optional<Manifest> read_padded(simdjson::padded_string_view text, BufferAdvice advise) {
  // The parser would step over a byte-order mark; the format has none.
  if (json::has_byte_order_mark(text)) return std::nullopt;
  ondemand::parser parser;
  ondemand::document document;
  if (parser.iterate(text).get(document)) return std::nullopt;
  // On-Demand trusts the separators in the parts it walks; another reader
  // of the same bytes must never see a manifest where this one sees none.
  if (!json::check_document(std::string_view(text.data(), text.size()))) return std::nullopt;
  Manifest m;
  if (!ManifestReader(text, advise).read(document, m)) return std::nullopt;
  return m;
}

}  // namespace

ManifestFiles::ManifestFiles(std::initializer_list<ManifestFile> files) {
  for (const ManifestFile& file : files) push_back(file);
}

ManifestFiles::ManifestFiles(const std::vector<ManifestFile>& files) {
  for (const ManifestFile& file : files) push_back(file);
}

void ManifestFiles::reserve(std::size_t count, std::size_t text_bytes, BufferAdvice advise) {
  entries_.reserve(count);
  if (advise) advise(entries_.data(), entries_.capacity() * sizeof(Entry));
  text_.reserve(text_bytes);
  if (advise) advise(text_.data(), text_.capacity());
}

void ManifestFiles::clear() {
  entries_.clear();
  text_.clear();
}

void ManifestFiles::append(std::string_view path, std::uint64_t size, std::string_view sha256,
                           std::optional<std::uint64_t> zstd, std::optional<bool> exec) {
  entries_.push_back(Entry{text_.size(), size, path.size(), sha256.size(), zstd.value_or(0),
                           zstd.has_value(), exec.has_value(), exec.value_or(false)});
  text_.append(path);
  text_.append(sha256);
}

void ManifestFiles::replace(std::size_t i, const ManifestFile& file) {
  entries_[i] = Entry{text_.size(),          file.size,
                      file.path.size(),      file.sha256.size(),
                      file.zstd.value_or(0), file.zstd.has_value(),
                      file.exec.has_value(), file.exec.value_or(false)};
  text_.append(file.path);
  text_.append(file.sha256);
}

std::vector<ManifestFile> ManifestFiles::to_vector() const {
  std::vector<ManifestFile> out;
  out.reserve(size());
  for (const ManifestFileView file : *this) out.push_back(ManifestFile(file));
  return out;
}

bool ManifestFiles::operator==(const ManifestFiles& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

bool ManifestFiles::operator==(const std::vector<ManifestFile>& other) const {
  return std::equal(begin(), end(), other.begin(), other.end(),
                    [](const ManifestFileView a, const ManifestFile& b) {
                      return a.path == b.path && a.size == b.size && a.sha256 == b.sha256 &&
                             a.zstd == b.zstd && a.exec == b.exec;
                    });
}

std::optional<Manifest> read_manifest(std::string_view bytes, BufferAdvice advise) {
  const simdjson::padded_string text(bytes);
  return read_padded(text, advise);
}

std::optional<Manifest> read_manifest_in_place(std::string&& bytes, BufferAdvice advise) {
  std::string text = std::move(bytes);
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return read_padded(simdjson::padded_string_view(text.data(), text.size(), text.capacity()),
                     advise);
}

static_assert(kManifestReadPadding >= simdjson::SIMDJSON_PADDING);

std::optional<Manifest> read_manifest_padded(std::string_view bytes, std::size_t readable,
                                             BufferAdvice advise) {
  if (readable < bytes.size() + kManifestReadPadding) return read_manifest(bytes, advise);
  return read_padded(simdjson::padded_string_view(bytes.data(), bytes.size(), readable), advise);
}

Status validate_manifest(const Manifest& manifest) {
  if (manifest.format != 1) {
    return Error(ErrorCode::launcher_outdated,
                 "manifest format " + std::to_string(manifest.format));
  }
  NORWEN_TRY(check_relative_path(manifest.launch));
  PathsByFile files;  // no two entries for one file of a case-blind disk
  for (const ManifestFileView file : manifest.files) {
    NORWEN_TRY(check_relative_path(file.path));
    NORWEN_TRY(files.add(file.path));
    if (!is_sha256_text(file.sha256)) {
      return Error(ErrorCode::bad_manifest, "invalid sha256 for " + std::string(file.path));
    }
  }
  for (const std::string& path : manifest.obsolete) NORWEN_TRY(check_relative_path(path));
  NORWEN_TRY(check_delete_list(manifest));
  if (manifest.expires && !parse_utc_time(*manifest.expires)) {
    return Error(ErrorCode::bad_manifest, "invalid expires " + quoted_literal(*manifest.expires));
  }
  NORWEN_TRY(validate_chunks(manifest));
  NORWEN_TRY(validate_compressed_forms(manifest));
  // One spelling for a mark, so that a release is written one way only.
  for (const ManifestFileView file : manifest.files) {
    if (file.exec == false) {
      return Error(ErrorCode::bad_manifest,
                   "exec of " + std::string(file.path) + " is false: only true marks a program");
    }
  }
  NORWEN_TRY(validate_patches(manifest));
  return validate_packs(manifest);
}

}  // namespace norwen
