// The simdjson manifest reader and the tree reader it replaced, on the same
// bytes: both read or both refuse, and what they read is equal. And what
// launchers from before packs, compressed chunks, patches, exec marks and
// compressed forms make of the same bytes: each reads every document this
// one reads, as the same release without what it does not know, and accepts
// every release this one accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "release/manifest.h"
#include "tree_manifest_reader.h"

namespace {

// The same lists without their chunks' compressed sizes.
norwen::ChunkLists without_forms(const norwen::ChunkLists& lists) {
  norwen::ChunkLists::Builder builder;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const norwen::FileChunks list = lists[i];
    builder.begin(list.file);
    for (const norwen::ChunkRef& chunk : list.chunks) {
      // A malformed digest is held as zeros; adding it as malformed keeps
      // the list's flag.
      if (!list.digests_well_formed && chunk.sha256 == norwen::Sha256Bytes{}) {
        builder.add_malformed(chunk.size);
      } else {
        builder.add(chunk);
      }
    }
    builder.end();
  }
  return builder.finish();
}

}  // namespace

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
  // Older launchers, newest first: each reads every document this one reads
  // as the same release without what it does not know, and accepts every
  // release this one accepts.
  struct Older {
    norwen::TreeRules rules;
    bool knows_chunk_forms;
    bool knows_patches;
    bool knows_exec;
    bool knows_forms;
    const char* name;
  };
  for (const Older& o :
       {Older{norwen::TreeRules::before_packs, true, true, true, true, "without packs"},
        Older{norwen::TreeRules::before_chunk_forms, false, true, true, true,
              "without compressed chunks"},
        Older{norwen::TreeRules::before_patches, false, false, true, true, "without patches"},
        Older{norwen::TreeRules::before_exec_marks, false, false, false, true,
              "without exec marks"},
        Older{norwen::TreeRules::before_compressed_forms, false, false, false, false,
              "without compressed forms"}}) {
    const auto older = norwen::read_manifest_with_tree(bytes, o.rules);
    norwen::Manifest plain = *manifest;
    plain.packs.clear();
    if (!o.knows_chunk_forms) plain.chunks = without_forms(manifest->chunks);
    if (!o.knows_patches) plain.patches.clear();
    for (std::size_t i = 0; i < plain.files.size(); ++i) {
      norwen::ManifestFile file(plain.files[i]);
      if (!o.knows_exec) file.exec.reset();
      if (!o.knows_forms) file.zstd.reset();
      plain.files.replace(i, file);
    }
    if (!older || !(*older == plain)) {
      std::fprintf(stderr, "a launcher %s reads another release\n", o.name);
      std::abort();
    }
    if (norwen::validate_manifest(*manifest) && !norwen::validate_manifest(plain)) {
      std::fprintf(stderr, "a launcher %s refuses the release\n", o.name);
      std::abort();
    }
  }
  return 0;
}
