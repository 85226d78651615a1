// The simdjson manifest reader and the tree reader it replaced, on the same
// bytes: both read or both refuse, and what they read is equal.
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
  return 0;
}
