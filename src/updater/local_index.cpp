#include "updater/local_index.h"

#include <simdjson.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_on_demand.h"
#include "base/json_text.h"
#include "platform/file_status.h"
#include "platform/output_file.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = ".norwen";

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
    bool has_version = false, has_files = false;
    for (auto member : top) {
      ondemand::field field;
      std::string_view name;
      if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
      ondemand::value& value = field.value();
      if (name == "version" && !has_version) {
        std::string_view version;
        if (value.get_string().get(version)) return false;
        out.version.assign(version);
        has_version = true;
      } else if (name == "files" && !has_files) {
        if (!read_files(value, out)) return false;
        has_files = true;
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
      if (std::move(member).get(field) || field.unescaped_key().get(path) ||
          field.value().get_object().get(record)) {
        return false;
      }
      IndexEntry entry;
      if (!read_entry(record, entry)) return false;
      out.files.emplace(path, std::move(entry));  // a repeated path keeps its first entry
    }
    return true;
  }

  bool read_entry(ondemand::object& record, IndexEntry& entry) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    unsigned seen = 0;
    for (auto member : record) {
      ondemand::field field;
      std::string_view name;
      if (std::move(member).get(field) || field.unescaped_key().get(name)) return false;
      ondemand::value& value = field.value();
      bool ok = true;
      if (name == "size" && !(seen & kSize)) {
        ok = json::read_integer(value, max, json::NegativeZero::refuse, entry.size);
        seen |= kSize;
      } else if (name == "mtime" && !(seen & kMtime)) {
        ok = json::read_integer(value, max, json::NegativeZero::refuse, entry.mtime);
        seen |= kMtime;
      } else if (name == "sha256" && !(seen & kSha256)) {
        std::string_view digest;
        ok = !value.get_string().get(digest);
        entry.sha256.assign(digest);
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

// The index in `text`, or the empty index when a rule is broken.
LocalIndex parse_padded(simdjson::padded_string_view text) {
  // The parser would step over a byte-order mark; the format has none.
  if (json::has_byte_order_mark(text)) return {};
  ondemand::parser parser;
  ondemand::document document;
  if (parser.iterate(text).get(document)) return {};
  LocalIndex index;
  // An entry takes some 100 bytes of text as the writer lays it out; room
  // made at once spares rehashing the table as it grows.
  index.files.reserve(text.length() / 100);
  if (!IndexReader(text).read(document, index)) return {};
  return index;
}

// The compact form, members in the fixed order, written straight into one
// string: the index can hold a hundred thousand entries, and a document tree
// of them would cost several times the text.
std::string encode(const LocalIndex& index) {
  std::string out;
  out.reserve(32 + index.files.size() * 128);
  out += "{\"version\":";
  append_json_string(out, index.version);
  out += ",\"files\":{";
  bool first = true;
  for (const auto& [path, entry] : index.files) {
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
  return out;
}

// Creates or truncates `path` and writes `content` into it.
Status write_whole_file(const fs::path& path, const std::string& content) {
  platform::OutputFile file;
  auto done = file.open(path);
  if (done) done = file.write(content);
  // Closed also after a failed write; the first failure is the one told.
  if (auto closed = file.close(); done && !closed) done = closed;
  if (!done) return Error(ErrorCode::disk, done.error().text());
  return {};
}

// False when the file cannot be opened or read to its end. (std::ifstream
// would throw on a read error, for example when the path is a folder.)
bool read_whole_file(const fs::path& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::error_code ec;
  const std::uintmax_t expected = fs::file_size(path, ec);
  if (!ec) out.reserve(expected + simdjson::SIMDJSON_PADDING);
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

}  // namespace

const IndexEntry* LocalIndex::find(std::string_view manifest_path) const {
  auto it = files.find(manifest_path);
  return it == files.end() ? nullptr : &it->second;
}

void LocalIndex::insert(std::string manifest_path, IndexEntry entry) {
  files.insert_or_assign(std::move(manifest_path), std::move(entry));
}

fs::path local_index_path(const fs::path& install_dir) {
  return install_dir / kFolder / "index.json";
}

fs::path local_index_temp_path(const fs::path& install_dir) {
  return install_dir / kFolder / "index.json.tmp";
}

LocalIndex read_local_index(const fs::path& install_dir) {
  // Read into a buffer with room for the parser's padding, so the text is
  // not copied again.
  std::string text;
  if (!read_whole_file(local_index_path(install_dir), text)) return {};
  text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return parse_padded(simdjson::padded_string_view(text.data(), text.size(), text.capacity()));
}

LocalIndex parse_local_index(std::string_view text) {
  const simdjson::padded_string padded(text);
  return parse_padded(padded);
}

Status write_local_index(const fs::path& install_dir, const LocalIndex& index) {
  std::error_code ec;
  fs::create_directories(install_dir / kFolder, ec);
  if (ec) return Error(ErrorCode::disk, ec.message());

  std::string encoded;
  try {
    encoded = encode(index);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorCode::disk, e.what());
  }

  const fs::path temp = local_index_temp_path(install_dir);
  NORWEN_TRY(write_whole_file(temp, encoded));
  // rename() replaces the old index in one step, so a reader sees the old
  // file or the new one, never a mix.
  fs::rename(temp, local_index_path(install_dir), ec);
  if (ec) return Error(ErrorCode::disk, ec.message());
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
  const std::optional<platform::FileStatus> status = install.stat(relative);
  if (!status || !status->regular || status->size != size) return std::nullopt;
  return index_mtime(status->mtime);
}

}  // namespace norwen
