#include "updater/local_index.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_on_demand.h"
#include "base/json_text.h"
#include "platform/file_status.h"
#include "platform/input_file.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/output_file.h"
#include "release/install_layout.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

namespace ondemand = simdjson::ondemand;

// Reads the index straight into a LocalIndex in one walk with simdjson's
// On-Demand parser, without a document tree: an index can hold a hundred
// thousand entries. Any broken rule stops the walk. The writer never repeats
// a name; where a file does, the first occurrence counts and later ones are
// skipped (entries under a repeated path must still be well-formed).
class IndexReader {
 public:
  // `text` is the padded document the parser walks.
  explicit IndexReader(std::string_view text) : text_(text) {}

  bool read(ondemand::document& document, LocalIndex& out) {
    ondemand::object top;
    if (document.get_object().get(top)) return false;
    bool has_version = false, has_files = false, has_serial = false;
    for (auto member : top) {
      ondemand::field field;
      std::string_view name;
      if (std::move(member).get(field) || !json::read_key(field, name)) return false;
      ondemand::value& value = field.value();
      if (name == "version" && !has_version) {
        std::string_view version;
        if (!json::read_string(value, version)) return false;
        out.version.assign(version);
        has_version = true;
      } else if (name == "files" && !has_files) {
        if (!read_files(value, out)) return false;
        has_files = true;
      } else if (name == "serial" && !has_serial) {
        // An older launcher skips this member as any other, so a serial
        // that is no integer is skipped too rather than losing the index.
        if (!json::check_skipped(value, 1, text_)) return false;
        std::uint64_t serial = 0;
        if (json::read_integer(value, std::numeric_limits<std::uint64_t>::max(),
                               json::NegativeZero::refuse, serial)) {
          out.serial = serial;
        }
        has_serial = true;
      } else if (!json::check_skipped(value, 1, text_)) {
        return false;
      }
    }
    return has_version && has_files && json::at_document_end(document);
  }

 private:
  static constexpr unsigned kSize = 1, kMtime = 2, kSha256 = 4;

  bool read_files(ondemand::value& value, LocalIndex& out) {
    ondemand::object files;
    if (value.get_object().get(files)) return false;
    for (auto member : files) {
      ondemand::field field;
      std::string_view path;
      ondemand::object record;
      if (std::move(member).get(field) || !json::read_key(field, path) ||
          field.value().get_object().get(record)) {
        return false;
      }
      IndexEntry entry;
      if (!read_entry(record, entry)) return false;
      out.files.load(path, entry);  // a repeated path keeps its first entry
    }
    return true;
  }

  bool read_entry(ondemand::object& record, IndexEntry& entry) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    unsigned seen = 0;
    for (auto member : record) {
      ondemand::field field;
      std::string_view name;
      if (std::move(member).get(field) || !json::read_key(field, name)) return false;
      ondemand::value& value = field.value();
      bool ok = true;
      if (name == "size" && !(seen & kSize)) {
        ok = json::read_integer(value, max, json::NegativeZero::refuse, entry.size);
        seen |= kSize;
      } else if (name == "mtime" && !(seen & kMtime)) {
        ok = json::read_integer(value, max, json::NegativeZero::refuse, entry.mtime);
        seen |= kMtime;
      } else if (name == "sha256" && !(seen & kSha256)) {
        // A view into the document, which the index keeps, or into the
        // parser's buffer, which emplace copies from.
        ok = json::read_string(value, entry.sha256);
        seen |= kSha256;
      } else {
        ok = json::check_skipped(value, 3, text_);
      }
      if (!ok) return false;
    }
    return seen == (kSize | kMtime | kSha256);
  }

  std::string_view text_;
};

// The index in `text`, or nothing when a rule is broken. When `owner` holds
// `text`, the index takes it over and views its path and digest texts in
// place.
std::optional<LocalIndex> parse_padded(simdjson::padded_string_view text,
                                       std::unique_ptr<char[]> owner = nullptr) {
  // The parser would step over a byte-order mark; the format has none.
  if (json::has_byte_order_mark(text)) return std::nullopt;
  ondemand::parser parser;
  ondemand::document document;
  if (parser.iterate(text).get(document)) return std::nullopt;
  LocalIndex index;
  if (owner) index.files.adopt_source(std::move(owner), text.length());
  // An entry takes some 100 bytes of text as the writer lays it out; room
  // made at once spares rehashing the table as it grows.
  index.files.reserve(text.length() / 100);
  if (!IndexReader(text).read(document, index)) return std::nullopt;
  index.files.finish_load();
  return index;
}

// The compact form, members in the fixed order, written straight as text: an
// index can hold a hundred thousand entries, and a document tree of them
// would cost several times the text. The text goes to `flush` in pieces of
// some kPiece bytes, the last one shorter, so it is never held whole; encoding
// stops when flush answers false. Throws nlohmann::json::exception for text
// that is not UTF-8.
constexpr std::size_t kPiece = 256 << 10;

template <class Flush>
void encode(const LocalIndex& index, Flush flush) {
  std::string out;
  out.reserve(kPiece + 1024);
  out += "{\"version\":";
  append_json_string(out, index.version);
  if (index.serial) {
    out += ",\"serial\":";
    append_json_number(out, *index.serial);
  }
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [path, entry] : index.files) {
    if (out.size() >= kPiece) {
      if (!flush(std::string_view(out))) return;
      out.clear();
    }
    if (!first) out += ',';
    first = false;
    append_json_string(out, path);
    out += ":{\"size\":";
    append_json_number(out, entry.size);
    out += ",\"mtime\":";
    append_json_number(out, entry.mtime);
    out += ",\"sha256\":";
    append_json_string(out, entry.sha256);
    out += '}';
  }
  out += "}}";
  flush(std::string_view(out));
}

// Files are read with the room the parser may read past their end.
static_assert(platform::kFileTextPadding >= simdjson::SIMDJSON_PADDING);

}  // namespace

IndexFiles::IndexFiles(const IndexFiles& other) {
  *this = other;
}

IndexFiles& IndexFiles::operator=(const IndexFiles& other) {
  if (this == &other) return *this;
  IndexFiles copy;
  copy.reserve(other.size());
  for (const auto& [path, entry] : other) copy.emplace(path, entry);
  return *this = std::move(copy);
}

IndexFiles::IndexFiles(IndexFiles&& other) noexcept {
  *this = std::move(other);
}

IndexFiles& IndexFiles::operator=(IndexFiles&& other) noexcept {
  if (this == &other) return *this;
  records_ = std::exchange(other.records_, {});
  slots_ = std::exchange(other.slots_, {});
  blocks_ = std::exchange(other.blocks_, {});
  source_ = std::exchange(other.source_, {});
  source_size_ = std::exchange(other.source_size_, 0);
  free_ = std::exchange(other.free_, nullptr);
  free_size_ = std::exchange(other.free_size_, 0);
  return *this;
}

void IndexFiles::adopt_source(std::unique_ptr<char[]> text, std::size_t size) {
  source_ = std::move(text);
  source_size_ = size;
}

std::string_view IndexFiles::keep(std::string_view text) {
  if (text.empty()) return {};
  // std::less gives a total order over unrelated pointers too.
  const std::less<const char*> before;
  if (source_ && !before(text.data(), source_.get()) &&
      !before(source_.get() + source_size_, text.data() + text.size())) {
    return text;
  }
  if (text.size() > free_size_) {
    // Large blocks, so the arena costs few allocations; a text longer than
    // a block gets one of its own.
    constexpr std::size_t kBlock = 256 << 10;
    const std::size_t size = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    free_size_ = size;
  }
  char* kept = free_;
  std::memcpy(kept, text.data(), text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return {kept, text.size()};
}

namespace {

std::uint64_t hash_of(std::string_view path) {
  return std::hash<std::string_view>{}(path);
}
std::uint64_t tag_of(std::uint64_t hash) {
  return hash & 0xFFFF'FFFF'0000'0000u;
}
std::size_t position_of(std::uint64_t slot) {
  return static_cast<std::size_t>(slot & 0xFFFF'FFFFu) - 1;
}

}  // namespace

std::size_t IndexFiles::slot_of(std::string_view path, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = slots_[i];
    if (slot == kEmpty) return i;
    if (tag_of(slot) == tag_of(hash) && records_[position_of(slot)].first == path) return i;
  }
}

std::vector<std::uint64_t> IndexFiles::empty_slots(std::size_t count) {
  std::size_t wanted = 16;
  while (wanted * 7 < count * 10) wanted *= 2;
  std::vector<std::uint64_t> slots;
  slots.reserve(wanted);
  platform::prefer_huge_pages(slots.data(), wanted * sizeof(std::uint64_t));
  slots.assign(wanted, kEmpty);
  return slots;
}

void IndexFiles::grow_for(std::size_t count) {
  if (slots_.size() * 7 >= count * 10) return;  // every emplace asks
  slots_ = empty_slots(count);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t p = 0; p < records_.size(); ++p) {
    const std::uint64_t hash = hash_of(records_[p].first);
    std::size_t i = hash & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = tag_of(hash) | (p + 1);
  }
}

void IndexFiles::reserve(std::size_t count) {
  records_.reserve(count);
  platform::prefer_huge_pages(records_.data(), records_.capacity() * sizeof(value_type));
  grow_for(count);
}

const IndexEntry* IndexFiles::find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t slot = slots_[slot_of(path, hash_of(path))];
  return slot == kEmpty ? nullptr : &records_[position_of(slot)].second;
}

const IndexEntry* IndexFiles::find(std::string_view path, std::size_t hint) const {
  // Paths are unique among the records, so a match is the entry.
  if (hint < records_.size() && records_[hint].first == path) return &records_[hint].second;
  return find(path);
}

void IndexFiles::load(std::string_view path, const IndexEntry& entry) {
  records_.emplace_back(keep(path), IndexEntry{entry.size, entry.mtime, keep(entry.sha256)});
}

void IndexFiles::finish_load() {
  const std::size_t n = records_.size();
  // The table that reserve() made is used when it is large enough.
  if (slots_.size() * 7 < n * 10) {
    slots_ = empty_slots(n);
  } else {
    std::fill(slots_.begin(), slots_.end(), kEmpty);
  }
  const std::size_t mask = slots_.size() - 1;
  // Each entry's hash is taken, and its slot fetched, kAhead entries early.
  constexpr std::size_t kAhead = 16;
  std::array<std::uint64_t, kAhead> ahead{};
  const auto fetch = [&](std::size_t q) {
    ahead[q % kAhead] = hash_of(records_[q].first);
    __builtin_prefetch(&slots_[ahead[q % kAhead] & mask]);
  };
  for (std::size_t q = 0; q < std::min(n, kAhead); ++q) fetch(q);
  std::vector<std::size_t> repeated;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t hash = ahead[p % kAhead];
    if (p + kAhead < n) fetch(p + kAhead);
    const std::size_t i = slot_of(records_[p].first, hash);
    if (slots_[i] != kEmpty) {
      repeated.push_back(p);
      continue;
    }
    slots_[i] = tag_of(hash) | (p + 1);
  }
  if (repeated.empty()) return;
  // Rare: a path written twice. Its later entries go, and the positions
  // in the table change with them.
  std::size_t kept = 0;
  for (std::size_t p = 0, r = 0; p < n; ++p) {
    if (r < repeated.size() && repeated[r] == p) {
      ++r;
      continue;
    }
    records_[kept++] = records_[p];
  }
  records_.resize(kept);
  slots_.clear();
  grow_for(kept);
}

bool IndexFiles::emplace(std::string_view path, const IndexEntry& entry) {
  grow_for(records_.size() + 1);
  const std::uint64_t hash = hash_of(path);
  const std::size_t i = slot_of(path, hash);
  if (slots_[i] != kEmpty) return false;
  records_.emplace_back(keep(path), IndexEntry{entry.size, entry.mtime, keep(entry.sha256)});
  slots_[i] = tag_of(hash) | records_.size();
  return true;
}

void IndexFiles::insert_or_assign(std::string_view path, const IndexEntry& entry) {
  if (slots_.empty()) grow_for(1);
  const std::size_t i = slot_of(path, hash_of(path));
  if (slots_[i] == kEmpty) {
    emplace(path, entry);
    return;
  }
  IndexEntry& kept = records_[position_of(slots_[i])].second;
  // The replaced digest stays in the arena: replacements are few.
  kept = IndexEntry{entry.size, entry.mtime, keep(entry.sha256)};
}

std::size_t IndexFiles::erase(std::string_view path) {
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot_of(path, hash_of(path));
  if (slots_[hole] == kEmpty) return 0;
  const std::size_t position = position_of(slots_[hole]);
  // Close the gap in the probe sequence: later slots whose home lies at or
  // before the hole (cyclically) move back into it.
  for (std::size_t j = (hole + 1) & mask; slots_[j] != kEmpty; j = (j + 1) & mask) {
    const std::size_t home = hash_of(records_[position_of(slots_[j])].first) & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = kEmpty;
  // The last record moves into the erased one's place.
  const std::size_t last = records_.size() - 1;
  if (position != last) {
    const std::uint64_t hash = hash_of(records_[last].first);
    slots_[slot_of(records_[last].first, hash)] = tag_of(hash) | (position + 1);
    records_[position] = records_[last];
  }
  records_.pop_back();
  return 1;
}

bool IndexFiles::operator==(const IndexFiles& other) const {
  if (size() != other.size()) return false;
  for (const auto& [path, entry] : records_) {
    const IndexEntry* found = other.find(path);
    if (found == nullptr || !(*found == entry)) return false;
  }
  return true;
}

const IndexEntry* LocalIndex::find(std::string_view manifest_path) const {
  return files.find(manifest_path);
}

const IndexEntry* LocalIndex::find(std::string_view manifest_path, std::size_t hint) const {
  return files.find(manifest_path, hint);
}

void LocalIndex::insert(std::string_view manifest_path, const IndexEntry& entry) {
  files.insert_or_assign(manifest_path, entry);
}

fs::path local_index_path(const fs::path& install_dir) {
  return index_path(install_dir);
}

fs::path local_index_temp_path(const fs::path& install_dir) {
  return index_temp_path(install_dir);
}

LocalIndex read_local_index(const fs::path& install_dir) {
  Result<platform::FileText, platform::OsError> text =
      platform::read_file(local_index_path(install_dir));
  if (!text) return {};
  const simdjson::padded_string_view view(text->data.get(), text->size, text->capacity);
  std::optional<LocalIndex> index = parse_padded(view, std::move(text->data));
  return index ? std::move(*index) : LocalIndex{};
}

LocalIndex parse_local_index(std::string_view text) {
  // Laid out as read_local_index lays out a file, so that both read alike.
  const std::size_t capacity = text.size() + simdjson::SIMDJSON_PADDING;
  auto copy = std::make_unique_for_overwrite<char[]>(capacity);
  if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
  std::memset(copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  const simdjson::padded_string_view view(copy.get(), text.size(), capacity);
  std::optional<LocalIndex> index = parse_padded(view, std::move(copy));
  return index ? std::move(*index) : LocalIndex{};
}

Status write_local_index(const fs::path& install_dir, const LocalIndex& index) {
  std::error_code ec;
  fs::create_directories(bookkeeping_path(install_dir), ec);
  if (ec) return Error(ErrorCode::disk, ec.message());

  // The index's own errors name no file: there is only the one.
  std::optional<Error> failure;
  const auto fill = [&](platform::OutputFile& file) {
    const auto flush = [&](std::string_view piece) {
      auto written = file.write(piece);
      if (!written) failure = Error(ErrorCode::disk, written.error().description());
      return !failure;
    };
    try {
      encode(index, flush);
    } catch (const nlohmann::json::exception& e) {
      // A partial text is of no use to anyone.
      failure = Error(ErrorCode::disk, e.what());
    }
    return !failure;
  };
  // The rename replaces the old index in one step, so a reader sees the old
  // file or the new one, never a mix. The index is only a cache of digests
  // and a version, so it is not flushed to disk first: after a crash, an
  // index that lost its text reads as empty, and the next scan hashes again.
  platform::AtomicWriteOptions options;
  options.temp = local_index_temp_path(install_dir);
  const auto written =
      platform::write_file_atomically(local_index_path(install_dir), fill, options);
  if (!written) return Error(ErrorCode::disk, written.error().description());
  if (failure) return std::move(*failure);
  return {};
}

std::uint64_t index_mtime(std::chrono::sys_seconds time) {
  const auto seconds = time.time_since_epoch().count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t index_mtime(fs::file_time_type time) {
  return index_mtime(
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time)));
}

std::optional<std::uint64_t> indexable_mtime(const platform::FolderHandle& install,
                                             const fs::path& relative, std::uint64_t size) {
  const std::optional<platform::FileStatus> status = install.stat_entry(relative);
  if (!status || !status->regular || status->size != size) return std::nullopt;
  return index_mtime(status->mtime);
}

}  // namespace norwen
