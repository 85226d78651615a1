// The publisher's side of packs (release/pack_list.h): the small files'
// distinct contents, in path order, compressed together in pack objects of
// independently decodable frames, declared in the manifest beside the
// files' own objects, which stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "build_folder.h"
#include "publish.h"
#include "release/pack_list.h"
#include "scratch_dir.h"

namespace norwen::publish {

// Reads a byte size as the options take it: digits, optionally followed by
// K, M or G (binary units). Nothing when it is no such size or is 0.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

// Prints the summary's line on packs.
void print_packs(std::FILE* out, const PublishSummary& summary);

class PackPublisher {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;

  // `files` were listed below `root` and hashed to `digests`. Each distinct
  // content of a file under `options.below` bytes (not empty) becomes a
  // member, in the path order of its first file; members fill packs of
  // about `options.pack_size` bytes, and each pack's frames close once they
  // hold `options.frame_size` bytes. Packs are written into `scratch` (made
  // here, removed with this object) and moved beside the objects in
  // `objects_dir` only once the manifest has passed the launcher's rules.
  PackPublisher(const std::filesystem::path& root, std::span<const BuildFile> files,
                std::span<const std::string> digests, const PackOptions& options, int level,
                std::filesystem::path objects_dir, std::filesystem::path scratch);
  ~PackPublisher();
  PackPublisher(const PackPublisher&) = delete;
  PackPublisher& operator=(const PackPublisher&) = delete;

  // Makes the scratch folder, anew. Fails with "disk: <folder>: <reason>".
  Status begin();

  std::size_t packs() const { return packs_.size(); }
  std::uint64_t bytes() const;  // the members' bytes, over every pack
  // Compresses the k-th pack into the scratch folder, checking on the way
  // that each member's bytes are still those hashed. Calls for different k
  // may run at once. Fails with `disk` when a file cannot be read or
  // written, and with the publisher's "changed while it was being
  // published" error.
  Status make(std::size_t k, std::vector<char>& buffer, const CountBytes& count_bytes);

  // After every make(): the packs as the manifest declares them.
  std::vector<Pack> declared() const;

  // Moves the packs to their objects, keeping one already there with the
  // same bytes (a pack's name is the digest of its bytes), and adds them to
  // the summary's counts. Fails with "disk: <path>: <reason>".
  Status store(const std::filesystem::path& out_dir, PublishSummary& summary);

 private:
  struct Planned {
    std::vector<std::size_t> members;   // into files_, one file per member
    std::vector<std::size_t> frame_at;  // the index into members where each frame starts
    Pack pack;                          // filled by make()
    std::uint64_t bytes = 0;            // the members' bytes
  };

  std::filesystem::path root_;
  std::span<const BuildFile> files_;
  std::span<const std::string> digests_;
  int level_;
  std::filesystem::path objects_dir_;
  ScratchDir scratch_;
  std::vector<Planned> packs_;
};

}  // namespace norwen::publish
