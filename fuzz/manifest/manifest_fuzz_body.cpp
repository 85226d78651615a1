// The manifest reader, the validation rules and the path rule on arbitrary
// bytes. Whatever the path rule accepts must stay inside the install folder
// and out of its bookkeeping folder.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/install_path.h"
#include "release/manifest.h"

namespace {

void check_path(std::string_view manifest_path) {
  auto rel = norwen::safe_relative_path(manifest_path);
  if (!rel) {
    if (!rel.error().text().starts_with("bad_manifest: invalid path \"")) std::abort();
    return;
  }
  if (rel->empty() || rel->is_absolute()) std::abort();
  if (manifest_path.find('\0') != std::string_view::npos) std::abort();
  bool first = true;
  for (const auto& part : *rel) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") std::abort();
    if (first) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == ".norwen") std::abort();
    }
    first = false;
  }
}

}  // namespace

int fuzz_manifest(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_path(bytes);
  const auto manifest = norwen::read_manifest(bytes);
  if (!manifest) return 0;
  (void)norwen::validate_manifest(*manifest);
  check_path(manifest->launch);
  for (const auto& file : manifest->files) check_path(file.path);
  for (const auto& path : manifest->obsolete) check_path(path);
  return 0;
}
