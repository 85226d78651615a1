#include "updater/local_index.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "lib/json_value.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using Kind = JsonValue::Kind;

constexpr const char* kFolder = ".norwen";

bool read_string(const JsonValue* v, std::string& out) {
  if (v == nullptr || v->kind != Kind::string) return false;
  out = v->string;
  return true;
}

bool read_uint(const JsonValue* v, std::uint64_t& out) {
  if (v == nullptr || v->kind != Kind::unsigned_integer) return false;
  out = v->unsigned_value;
  return true;
}

// False as soon as any reading rule is broken; the caller then drops it all.
bool read_index(const JsonValue& root, LocalIndex& out) {
  if (root.kind != Kind::object || !read_string(root.find("version"), out.version)) return false;
  const JsonValue* files = root.find("files");
  if (files == nullptr || files->kind != Kind::object) return false;
  out.files.reserve(files->members.size());
  for (const auto& [path, value] : files->members) {
    if (value.kind != Kind::object) return false;
    IndexEntry entry;
    if (!read_uint(value.find("size"), entry.size) ||
        !read_uint(value.find("mtime"), entry.mtime) ||
        !read_string(value.find("sha256"), entry.sha256)) {
      return false;
    }
    // A path given twice keeps its first entry, as find() does for members.
    out.files.emplace(path, std::move(entry));
  }
  return true;
}

// The compact form, members in the fixed order. Throws nlohmann's type_error
// when a text is not valid UTF-8.
std::string encode(const LocalIndex& index) {
  using Json = nlohmann::ordered_json;
  // Built as one vector and handed over whole: inserting member by member
  // would search the ordered map each time, quadratic in the entry count.
  std::vector<std::pair<const std::string, Json>> members;
  members.reserve(index.files.size());
  for (const auto& [path, entry] : index.files) {
    Json value = Json::object();
    value["size"] = entry.size;
    value["mtime"] = entry.mtime;
    value["sha256"] = entry.sha256;
    members.emplace_back(path, std::move(value));
  }
  Json doc = Json::object();
  doc["version"] = index.version;
  doc["files"] = Json::object_t(std::make_move_iterator(members.begin()),
                                std::make_move_iterator(members.end()));
  return doc.dump(-1);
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
  const std::optional<JsonValue> root = parse_strict_json(text);
  if (!root) return {};
  LocalIndex index;
  if (!read_index(*root, index)) return {};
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

std::uint64_t index_mtime(fs::file_time_type time) {
  const auto since_epoch =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time))
          .time_since_epoch();
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace norwen
