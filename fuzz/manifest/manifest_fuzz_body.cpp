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
#include "release/manifest_writer.h"
#include "release/utc_time.h"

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
    // Windows keeps every name as written: no trailing dot or blank to drop,
    // no control character.
    if (name.back() == '.' || name.back() == ' ') std::abort();
    for (const char c : name) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    if (first) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == ".norwen") std::abort();
    }
    first = false;
  }
}

// What validation promises of a manifest it passes: every chunk list fits
// its file under the chunker's sizes, every compressed form is smaller than
// its file or chunk and not empty, compressed chunk sizes come one per chunk
// of a list, every patch makes a file of the release from other content and
// is smaller than it, every pack's frames hold its members, and the
// publisher's writer gives a
// document that reads back as the same record.
void check_valid_manifest(const norwen::Manifest& m) {
  if (!m.chunks.empty()) {
    if (!m.chunker) std::abort();
    const auto params = norwen::supported_chunker(*m.chunker);
    if (!params) std::abort();
    for (std::size_t i = 0; i < m.chunks.size(); ++i) {
      const norwen::FileChunks list = m.chunks[i];
      const auto file = m.files[list.file];
      if (file.size < norwen::kChunkedFileMinSize || !list.digests_well_formed) std::abort();
      std::uint64_t sum = 0;
      for (const norwen::ChunkRef& chunk : list.chunks) {
        if (chunk.size == 0 || chunk.size > params->max) std::abort();
        sum += chunk.size;
      }
      if (sum != file.size) std::abort();
      if (!list.forms.empty() && list.forms.size() != list.chunks.size()) std::abort();
      for (std::size_t k = 0; k < list.forms.size(); ++k) {
        if (list.forms[k] >= list.chunks[k].size) std::abort();
      }
    }
  }
  if (m.chunks.forms_without_list()) std::abort();
  for (const auto file : m.files) {
    if (file.zstd && (*file.zstd == 0 || *file.zstd >= file.size)) std::abort();
  }
  // Every pack's frames hold its members whole, each a file of the release,
  // and add up to the pack's size.
  for (const norwen::Pack& pack : m.packs) {
    const norwen::PackLayout layout = norwen::pack_layout(m, pack);
    if (layout.member_sizes.size() != pack.members.size()) std::abort();
    for (const std::uint64_t size : layout.member_sizes) {
      if (size == 0) std::abort();
    }
    if (layout.frame_first.back() != pack.members.size()) std::abort();
    if (layout.frame_offsets.back() != pack.size) std::abort();
  }
  for (const norwen::FilePatch& patch : m.patches) {
    if (patch.size == 0 || !norwen::parse_digest_hex(patch.base) ||
        !norwen::parse_digest_hex(patch.sha256)) {
      std::abort();
    }
    const auto target = norwen::parse_digest_hex(patch.target);
    if (!target || target == norwen::parse_digest_hex(patch.base)) std::abort();
    bool found = false;
    for (const auto file : m.files) {
      if (norwen::parse_digest_hex(file.sha256) != target) continue;
      found = true;
      if (patch.size >= file.size) std::abort();
    }
    if (!found) std::abort();
  }
  if (m.expires) {
    const auto seconds = norwen::parse_utc_time(*m.expires);
    if (!seconds || norwen::format_utc_time(*seconds) != *m.expires) std::abort();
  }
  const auto written = norwen::write_manifest(m);
  if (!written) std::abort();
  const auto again = norwen::read_manifest(*written);
  if (!again || !(*again == m)) std::abort();
}

}  // namespace

int fuzz_manifest(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_path(bytes);
  const auto manifest = norwen::read_manifest(bytes);
  if (!manifest) return 0;
  const bool valid = static_cast<bool>(norwen::validate_manifest(*manifest));
  check_path(manifest->launch);
  for (const auto& file : manifest->files) check_path(file.path);
  for (const auto& path : manifest->obsolete) check_path(path);
  if (valid) check_valid_manifest(*manifest);
  return 0;
}
