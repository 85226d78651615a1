// The release manifest's records and their strict reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norwen {

struct ManifestFile {
  std::string path;  // manifest path, "/"-separated, as written
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, either case

  bool operator==(const ManifestFile&) const = default;
};

struct NewsItem {
  std::string title;
  std::string date;
  std::string url;
  std::string summary;

  bool operator==(const NewsItem&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  std::string files_base = "files/";
  std::string launch;
  std::vector<std::string> args;
  std::vector<ManifestFile> files;
  std::vector<std::string> obsolete;  // the document's "delete" list: paths to remove
  std::vector<NewsItem> news;
  std::string status_url;
  std::string min_launcher;

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest document. Returns nothing when any reading rule is broken:
// a missing required member, a member given twice, a null, a wrong type, a
// number with fraction or exponent or out of range, a byte-order mark, or
// anything but whitespace after the document. Unknown members are ignored.
std::optional<Manifest> read_manifest(std::string_view bytes);
// The same, reading `bytes` in place: it grows the string by the few bytes of
// room the parser needs past the text, where read_manifest(string_view)
// copies the whole document.
std::optional<Manifest> read_manifest_in_place(std::string&& bytes);

// Checks the rules in order; the first broken one fails: format 1 only
// ("launcher_outdated: manifest format <n>"), `launch`, then each file's
// path and digest ("bad_manifest: invalid sha256 for <path>"), then each
// `delete` entry (paths fail as safe_relative_path does).
Status validate_manifest(const Manifest& manifest);

}  // namespace norwen
