#include "updater/local_index.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_limits.h"
#include "base/json_text.h"
#include "platform/file_status.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFolder = ".norwen";

// Reads the index straight from the parser's events into a LocalIndex,
// without a document tree: an index can hold a hundred thousand entries.
// Any broken rule stops the parse. The writer never repeats a name; where a
// file does, the first occurrence counts and later ones are skipped (entries
// under a repeated path must still be well-formed).
class IndexReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexReader(LocalIndex& out) : out_(out) {}
  bool complete() const { return complete_; }

  bool null() override { return scalar(Value::other); }
  bool boolean(bool) override { return scalar(Value::other); }
  // The parser reports non-negative integers through number_unsigned only.
  bool number_integer(number_integer_t) override { return scalar(Value::other); }
  bool number_unsigned(number_unsigned_t value) override {
    number_ = value;
    return scalar(Value::unsigned_integer);
  }
  // Fractions, exponents and integers beyond 64 bits.
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::other); }
  bool string(string_t& value) override {
    string_ = &value;
    return scalar(Value::string);
  }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    switch (level_) {
      case Level::top:
        expect_ = name == "version" && !has_version_ ? Expect::version
                  : name == "files" && !has_files_   ? Expect::files
                                                     : Expect::skip;
        break;
      case Level::files:
        path_ = std::move(name);
        expect_ = Expect::entry;
        break;
      case Level::entry:
        expect_ = name == "size" && !(seen_ & kSize)       ? Expect::size
                  : name == "mtime" && !(seen_ & kMtime)   ? Expect::mtime
                  : name == "sha256" && !(seen_ & kSha256) ? Expect::sha256
                                                           : Expect::skip;
        break;
      case Level::outside:
        return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Value { unsigned_integer, string, other };
  enum class Level { outside, top, files, entry };
  enum class Expect { document, version, files, entry, size, mtime, sha256, skip };
  static constexpr unsigned kSize = 1, kMtime = 2, kSha256 = 4;

  bool scalar(Value kind) {
    if (skip_depth_ > 0 || expect_ == Expect::skip) return true;
    switch (expect_) {
      case Expect::version:
        if (kind != Value::string) return false;
        out_.version = std::move(*string_);
        has_version_ = true;
        return true;
      case Expect::size:
      case Expect::mtime:
        if (kind != Value::unsigned_integer) return false;
        (expect_ == Expect::size ? entry_.size : entry_.mtime) = number_;
        seen_ |= expect_ == Expect::size ? kSize : kMtime;
        return true;
      case Expect::sha256:
        if (kind != Value::string) return false;
        entry_.sha256 = std::move(*string_);
        seen_ |= kSha256;
        return true;
      default:
        return false;  // the document, "files" or an entry is not an object
    }
  }

  bool open(bool object) {
    if (++depth_ > kMaxJsonDepth) return false;
    if (skip_depth_ > 0 || expect_ == Expect::skip) {
      ++skip_depth_;
      expect_ = Expect::document;  // nothing inside a skipped value counts
      return true;
    }
    if (!object) return false;
    switch (expect_) {
      case Expect::document:
        if (level_ != Level::outside || complete_) return false;
        level_ = Level::top;
        return true;
      case Expect::files:
        has_files_ = true;
        level_ = Level::files;
        return true;
      case Expect::entry:
        entry_ = IndexEntry{};
        seen_ = 0;
        level_ = Level::entry;
        return true;
      default:
        return false;
    }
  }

  bool close() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
      expect_ = Expect::skip;
      return true;
    }
    switch (level_) {
      case Level::entry:
        if (seen_ != (kSize | kMtime | kSha256)) return false;
        out_.files.emplace(std::move(path_), std::move(entry_));
        level_ = Level::files;
        return true;
      case Level::files:
        level_ = Level::top;
        return true;
      case Level::top:
        if (!has_version_ || !has_files_) return false;
        level_ = Level::outside;
        complete_ = true;
        return true;
      case Level::outside:
        return false;
    }
    return false;
  }

  LocalIndex& out_;
  Level level_ = Level::outside;
  Expect expect_ = Expect::document;
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;
  bool has_version_ = false;
  bool has_files_ = false;
  bool complete_ = false;
  std::string path_;
  IndexEntry entry_;
  unsigned seen_ = 0;
  std::uint64_t number_ = 0;
  string_t* string_ = nullptr;
};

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

Error os_error(int error_number) {
  return Error(ErrorCode::disk, std::strerror(error_number));
}

// Creates or truncates `path` and writes `content` into it.
Status write_whole_file(const fs::path& path, const std::string& content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return os_error(errno);
  const std::size_t written = std::fwrite(content.data(), 1, content.size(), file);
  const int write_errno = errno;
  if (std::fclose(file) != 0) return os_error(errno);
  if (written != content.size()) return os_error(write_errno);
  return {};
}

// False when the file cannot be opened or read to its end. (std::ifstream
// would throw on a read error, for example when the path is a folder.)
bool read_whole_file(const fs::path& path, std::string& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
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
  std::string text;
  if (!read_whole_file(local_index_path(install_dir), text)) return {};
  return parse_local_index(text);
}

LocalIndex parse_local_index(std::string_view text) {
  // The parser would step over a byte-order mark; the format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  // The parser would also end the document at a NUL and ignore what follows.
  if (text.find('\0') != std::string_view::npos) return {};
  LocalIndex index;
  IndexReader reader(index);
  // Strict: nothing but whitespace may follow the top-level value.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true) ||
      !reader.complete()) {
    return {};
  }
  return index;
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
