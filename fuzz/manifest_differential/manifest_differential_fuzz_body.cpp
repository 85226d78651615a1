// The simdjson manifest reader and the tree reader it replaced, on the same
// bytes: both read or both refuse, and what they read is equal. And what a
// launcher from before compressed forms makes of the same bytes: it reads
// every document this one reads, as the same release without the forms, and
// accepts every release this one accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"
#include "tree_manifest_reader.h"

int fuzz_manifest_differential(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reference = norwen::read_manifest_with_tree(bytes);
  const auto manifest = norwen::read_manifest(bytes);
  if (reference.has_value() != manifest.has_value()) {
    std::fprintf(stderr, "verdicts differ: tree reader %s, simdjson reader %s\n",
                 reference ? "reads" : "refuses", manifest ? "reads" : "refuses");
    std::abort();
  }
  if (reference && !(*reference == *manifest)) {
    std::fprintf(stderr, "records differ\n");
    std::abort();
  }
  if (!manifest) return 0;
  const auto older =
      norwen::read_manifest_with_tree(bytes, norwen::TreeRules::before_compressed_forms);
  norwen::Manifest plain = *manifest;
  for (std::size_t i = 0; i < plain.files.size(); ++i) {
    norwen::ManifestFile file(plain.files[i]);
    file.zstd.reset();
    plain.files.replace(i, file);
  }
  if (!older || !(*older == plain)) {
    std::fprintf(stderr, "a launcher without compressed forms reads another release\n");
    std::abort();
  }
  if (norwen::validate_manifest(*manifest) && !norwen::validate_manifest(plain)) {
    std::fprintf(stderr, "a launcher without compressed forms refuses the release\n");
    std::abort();
  }
  return 0;
}
