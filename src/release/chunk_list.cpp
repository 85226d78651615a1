/*
 * Turns a manifest's chunk members from JSON into shared records, checks them and writes them back
 * as JSON. The readers feed a Builder, which gathers the chunks of all files in one flat array and
 * their compressed sizes in another. Its finish() matches the two by file index and hands them
 * over as a ChunkLists, whose lookups return spans into those arrays. Reading refuses only a wrong
 * shape. Unknown chunkers, malformed digests and impossible sizes are recorded and left to
 * validate_chunks(), which can then name the file and the reason.
 */
#include "release/chunk_list.h"

#include <algorithm>
#include <limits>

#include "base/json_text.h"
#include "base/utf8.h"
#include "release/chunk_list_json.h"
#include "release/manifest.h"

namespace norwen {
namespace {

namespace ondemand = json::ondemand;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error chunk_error(std::string detail) {
  return Error(ErrorCode::bad_manifest, std::move(detail));
}

// Lets the whole 64-bit range through; the limits on sizes belong to the validators.
bool read_size(ondemand::value& value, std::uint64_t& out) {
  return json::read_integer(value, std::numeric_limits<std::uint64_t>::max(),
                            json::NegativeZero::accept, out);
}

// `params` must already have passed supported_chunker(), as the count limit divides by `min`.
Status validate_file_chunks(const FileChunks& list, const ManifestFileView& file,
                            const ChunkerParams& params) {
  const std::string path(file.path);
  if (file.size < kChunkedFileMinSize) {
    return chunk_error("chunk list on " + path + ", a file under 1 MiB");
  }
  // Every chunk but the last is at least `min` long.
  if (list.chunks.size() > file.size / params.min + 1) {
    // With a `min` of 8192, a file of 1048576 bytes may have 1048576 / 8192 + 1 = 129 chunks; a
    // list of 130 ends here.
    return chunk_error("too many chunks for " + path);
  }
  if (!list.digests_well_formed) return chunk_error("invalid chunk sha256 for " + path);
  std::uint64_t sum = 0;
  for (const ChunkRef& chunk : list.chunks) {
    if (chunk.size == 0) return chunk_error("empty chunk in " + path);
    if (chunk.size > params.max) {
      return chunk_error("chunk over " + std::to_string(params.max) + " bytes in " + path);
    }
    // `sum` never exceeds file.size, so this subtraction cannot wrap, while sum + chunk.size could
    // for a file size near 2^64. With 1000000 of 1048576 bytes covered, a chunk of 48576 still
    // fits and one of 48577 fails.
    if (chunk.size > file.size - sum) {
      return chunk_error("chunk sizes of " + path + " add up to more than " +
                         std::to_string(file.size) + " bytes");
    }
    sum += chunk.size;
  }
  // An empty list also ends up here: its sum is 0, and the file has at least 1 MiB.
  if (sum != file.size) {
    return chunk_error("chunk sizes of " + path + " add up to " + std::to_string(sum) +
                       " bytes, not " + std::to_string(file.size));
  }
  return {};
}

}  // namespace

// Each byte gives two digits, high half first: 0xa7 becomes "a7".
std::string digest_hex(const Sha256Bytes& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

std::optional<Sha256Bytes> parse_digest_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Bytes out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // Both digits are tested before they are joined, since -1 would otherwise spill into the byte.
    // "A7" gives 10 << 4 | 7 = 167.
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

// `i` must be below size(): neither it nor data_ is checked. The spans point into the shared data,
// so they hold only while some ChunkLists sharing it lives.
FileChunks ChunkLists::operator[](std::size_t i) const {
  const Entry& e = data_->files[i];
  return FileChunks{
      e.file, std::span<const ChunkRef>(data_->chunks).subspan(e.first, e.count),
      e.digests_well_formed,
      std::span<const std::uint64_t>(data_->forms).subspan(e.forms_first, e.forms_count)};
}

std::optional<std::size_t> ChunkLists::forms_without_list() const {
  if (!data_) return std::nullopt;
  return data_->forms_without_list;
}

// The binary search relies on entries being in increasing file order, which is the order the
// Builder must be fed in.
std::optional<FileChunks> ChunkLists::find(std::size_t file) const {
  if (!data_) return std::nullopt;
  const auto& files = data_->files;
  const auto it = std::lower_bound(files.begin(), files.end(), file,
                                   [](const Entry& e, std::size_t f) { return e.file < f; });
  if (it == files.end() || it->file != file) return std::nullopt;
  return (*this)[static_cast<std::size_t>(it - files.begin())];
}

// Compares contents, not stored offsets. Equal lists can sit at different offsets, because
// compressed sizes of a file without a list stay in the forms array and shift those after them.
bool ChunkLists::operator==(const ChunkLists& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    const FileChunks a = (*this)[i];
    const FileChunks b = other[i];
    if (a.file != b.file || a.digests_well_formed != b.digests_well_formed ||
        !std::equal(a.chunks.begin(), a.chunks.end(), b.chunks.begin(), b.chunks.end()) ||
        !std::equal(a.forms.begin(), a.forms.end(), b.forms.begin(), b.forms.end())) {
      return false;
    }
  }
  return forms_without_list() == other.forms_without_list();
}

// The unfinished list must go first: first_ marks where the new one starts, and leftover chunks
// would sit before it unowned.
void ChunkLists::Builder::begin(std::size_t file) {
  cancel();
  file_ = file;
  first_ = data_->chunks.size();
  well_formed_ = true;
}

void ChunkLists::Builder::end() {
  if (!file_) return;
  // The count is what was added since begin(): with first_ at 5 and 9 chunks now held, it is 4.
  // The forms range stays empty until finish().
  data_->files.push_back(Entry{*file_, first_, data_->chunks.size() - first_, well_formed_});
  file_.reset();
}

void ChunkLists::Builder::cancel() {
  if (!file_) return;
  // An unfinished list is always the tail of the array, so cutting back to first_ removes it and
  // nothing else.
  data_->chunks.resize(first_);
  file_.reset();
}

// Stores the sizes at once but only notes their range, since the file's list may not have been
// ended yet.
void ChunkLists::Builder::add_forms(std::size_t file, std::span<const std::uint64_t> sizes) {
  pending_forms_.push_back(Forms{file, data_->forms.size(), sizes.size()});
  data_->forms.insert(data_->forms.end(), sizes.begin(), sizes.end());
}

ChunkLists ChunkLists::Builder::finish() {
  cancel();
  // Lists and forms both come in increasing file order (a file entry has
  // at most one of each), so one walk matches them.
  std::size_t at = 0;
  // `at` never moves back. With lists for files 2 and 5 and sizes for 2, 3 and 5, the sizes of 3
  // stop at the entry for 5 and are noted as having no list; those of 5 then match it.
  for (const Forms& forms : pending_forms_) {
    while (at < data_->files.size() && data_->files[at].file < forms.file) ++at;
    if (at < data_->files.size() && data_->files[at].file == forms.file) {
      data_->files[at].forms_first = forms.first;
      data_->files[at].forms_count = forms.count;
    } else if (!data_->forms_without_list) {
      data_->forms_without_list = forms.file;
    }
  }
  pending_forms_.clear();
  ChunkLists lists;
  // With nothing to keep, data_ stays null, which the accessors treat as no lists.
  if (!data_->files.empty() || data_->forms_without_list) {
    data_->chunks.shrink_to_fit();
    data_->forms.shrink_to_fit();
    lists.data_ = std::move(data_);
  }
  // The Builder lets go of what it handed out, so later calls cannot alter a ChunkLists already
  // shared, and it can be used again.
  data_ = std::make_shared<Data>();
  return lists;
}

std::optional<ChunkerParams> supported_chunker(const ChunkerSpec& spec) {
  if (spec.name != kChunkerName || !spec.unknown_member.empty()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
  // Must come before the casts: a `min` of 4294983680 would be cut to 16384 and could pass as
  // supported.
  if (spec.min > kLimit || spec.avg > kLimit || spec.max > kLimit) return std::nullopt;
  const ChunkerParams params{static_cast<std::uint32_t>(spec.min),
                             static_cast<std::uint32_t>(spec.avg),
                             static_cast<std::uint32_t>(spec.max)};
  if (!chunker_params_supported(params)) return std::nullopt;
  return params;
}

ChunkerSpec chunker_spec(const ChunkerParams& params) {
  return ChunkerSpec{std::string(kChunkerName), params.min, params.avg, params.max, {}};
}

// The name and the unknown member are tested ahead of supported_chunker(), which refuses them too,
// so that its refusal can only mean the sizes. Compressed sizes without a list do not count as
// chunk lists here.
Status validate_chunks(const Manifest& manifest) {
  if (!manifest.chunker) {
    if (!manifest.chunks.empty()) return chunk_error("chunk lists without chunker parameters");
    return {};
  }
  const ChunkerSpec& spec = *manifest.chunker;
  if (spec.name != kChunkerName) return chunk_error("unknown chunker \"" + spec.name + "\"");
  if (!spec.unknown_member.empty()) {
    return chunk_error("unknown chunker parameter \"" + spec.unknown_member + "\"");
  }
  const std::optional<ChunkerParams> params = supported_chunker(spec);
  if (!params) {
    return chunk_error("unsupported chunker sizes " + std::to_string(spec.min) + ", " +
                       std::to_string(spec.avg) + ", " + std::to_string(spec.max));
  }
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    const FileChunks list = manifest.chunks[i];
    // The file index is used unchecked, so each list must belong to an entry of this manifest's
    // files.
    NORWEN_TRY(validate_file_chunks(list, manifest.files[list.file], *params));
  }
  return {};
}

// Writes the member alone; separators around it are the caller's. An empty span gives an empty
// array.
void append_chunk_list(std::string& out, std::span<const ChunkRef> chunks) {
  out += "\"chunks\": [";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) out += ", ";
    out += '[';
    append_json_number(out, chunks[i].size);
    out += ", \"";
    out += digest_hex(chunks[i].sha256);
    out += "\"]";
  }
  out += ']';
}

void append_chunk_forms(std::string& out, std::span<const std::uint64_t> forms) {
  out += "\"chunks_zstd\": [";
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (i > 0) out += ", ";
    append_json_number(out, forms[i]);
  }
  out += ']';
}

Status append_chunker(std::string& out, const ChunkerSpec& spec) {
  // Checked before anything is appended, so a failure leaves `out` as it was.
  if (!utf8::is_valid(spec.name)) return chunk_error("chunker name is not UTF-8 text");
  out += "\"chunker\": {\"name\": ";
  append_json_string(out, spec.name);
  out += ", \"min\": ";
  append_json_number(out, spec.min);
  out += ", \"avg\": ";
  append_json_number(out, spec.avg);
  out += ", \"max\": ";
  append_json_number(out, spec.max);
  out += '}';
  return {};
}

// A missing member is no error here and leaves its field unchanged. In a fresh spec, an `avg` left
// at 0 is refused later, as it must exceed `min`.
bool read_chunker(ondemand::value& value, std::string_view text, ChunkerSpec& out) {
  ondemand::object object;
  if (value.get_object().get(object)) return false;
  std::vector<std::string_view> names;
  return json::read_members(object, names, [&](std::string_view name, ondemand::value& v) {
    if (name == "name") {
      std::string_view s;
      if (!json::read_string(v, s)) return false;
      out.name.assign(s);
      return true;
    }
    if (name == "min") return read_size(v, out.min);
    if (name == "avg") return read_size(v, out.avg);
    if (name == "max") return read_size(v, out.max);
    if (!json::check_skipped(v, 2, text)) return false;
    if (out.unknown_member.empty()) out.unknown_member.assign(name);
    return true;
  });
}

// On failure the list stays begun in `out`; the next begin() or finish() drops its chunks, so no
// partial list is ever kept.
bool read_chunk_list(ondemand::value& value, std::size_t file, ChunkLists::Builder& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  out.begin(file);
  for (auto item : list) {
    ondemand::array pair;
    if (std::move(item).get_array().get(pair)) return false;
    std::size_t seen = 0;
    std::uint64_t size = 0;
    std::string_view digest;
    for (auto element : pair) {
      ondemand::value v;
      if (std::move(element).get(v)) return false;
      // The position picks the type: size first, digest second. A third element fails because
      // `seen` is then 2.
      const bool ok = seen == 0 ? read_size(v, size) : seen == 1 && json::read_string(v, digest);
      if (!ok) return false;
      ++seen;
    }
    // Catches pairs that are too short, such as [] or [65536].
    if (seen != 2) return false;
    if (const auto parsed = parse_digest_hex(digest)) {
      out.add(ChunkRef{*parsed, size});
    } else {
      out.add_malformed(size);
    }
  }
  out.end();
  return true;
}

bool read_chunk_forms(ondemand::value& value, std::size_t file, ChunkLists::Builder& out) {
  ondemand::array list;
  if (value.get_array().get(list)) return false;
  std::vector<std::uint64_t> sizes;
  for (auto item : list) {
    ondemand::value v;
    // emplace_back() adds a zero that read_size() then fills. The sizes gather in a local vector,
    // so a bad element leaves the Builder untouched.
    if (std::move(item).get(v) || !read_size(v, sizes.emplace_back())) return false;
  }
  out.add_forms(file, sizes);
  return true;
}

}  // namespace norwen
