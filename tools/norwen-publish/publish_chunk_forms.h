// The publisher's side of compressed chunks: each distinct chunk that has
// an object of its own compressed with zstd, kept when it saves enough,
// declared in the chunked file's entry and stored beside the raw chunk
// object, which stays for launchers that know nothing of the forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "publish.h"
#include "publish_chunks.h"

namespace norwen::publish {

class ChunkForms {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;

  // The chunks `chunks` collected (ChunkPublisher::collect_objects), read
  // from their files below `root`; forms go beside the raw objects in
  // `objects_dir`, new ones first into `scratch` (made and removed by the
  // whole files' CompressedObjects). `level` as theirs.
  ChunkForms(const std::filesystem::path& root, const ChunkPublisher& chunks, int level,
             std::filesystem::path objects_dir, std::filesystem::path scratch);

  std::size_t objects() const { return objects_.size(); }
  std::uint64_t bytes() const;
  // For the k-th: keeps a form already in the store when it decodes to the
  // chunk and pays, else compresses the chunk into the scratch folder,
  // checking its bytes on the way. Calls for different k may run at once.
  // Fails with `disk` when a file cannot be read or written, and with the
  // publisher's "changed while it was being published" error.
  Status prepare(std::size_t k, const CountBytes& count_bytes);
  // After every prepare(): the length of the form of the chunk `sha256`,
  // if it has one.
  std::optional<std::uint64_t> declared(const Sha256Bytes& sha256) const;
  // Moves the new forms into the store and adds them to the summary's
  // counts. Fails with "disk: <path>: <reason>".
  Status store(const std::filesystem::path& out_dir, PublishSummary& summary);

 private:
  enum class State { none, kept, made };
  struct Object {
    Sha256Bytes sha256;
    std::size_t chunk = 0;  // among the collected ones
    State state = State::none;
    bool replace = false;
    std::uint64_t size = 0;  // of the form, when kept or made
  };
  Result<bool> keep_existing(Object& object) const;

  std::filesystem::path root_;
  const ChunkPublisher& chunks_;
  int level_;
  std::filesystem::path objects_dir_;
  std::filesystem::path scratch_;
  std::vector<Object> objects_;  // by digest
};

}  // namespace norwen::publish
