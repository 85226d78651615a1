// The publisher's side of binary patches (with --previous): for each changed
// file whose earlier version the store holds, a patch from that version in
// zstd's patch mode, kept when it is smaller than every other way a player
// who has that version would get the file, declared in the manifest's
// "patches" and stored as an object by its digest beside the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "build_folder.h"
#include "publish.h"
#include "release/chunk_list.h"
#include "release/patch_list.h"

namespace norwen::publish {

// Whether a patch of `patch` bytes is worth publishing where the cheapest
// other route costs `other` bytes: it saves at least 5 % (rounded up), as a
// compressed form must, and at least 1 KiB, about four times what its entry
// adds to the manifest every player fetches.
bool patch_pays(std::uint64_t other, std::uint64_t patch);

class PatchObjects {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;
  // What a player with the base pays without a patch, for the file at
  // `file`: its compressed form or raw object.
  using WholeBytes = std::function<std::uint64_t(std::size_t file)>;

  // `files` were listed below `root` and hashed to `digests`; `previous`
  // are the releases players may have (each --previous). The bases are
  // read from `objects_dir`; new patches go first to `scratch` (made here,
  // removed with this object). `chunks`, when the release has lists, are
  // the new lists, cut with `params`, that a launcher would build from.
  PatchObjects(const std::filesystem::path& root, std::span<const BuildFile> files,
               std::span<const std::string> digests, std::vector<const Manifest*> previous,
               int level, std::filesystem::path objects_dir, std::filesystem::path scratch);
  ~PatchObjects();
  PatchObjects(const PatchObjects&) = delete;
  PatchObjects& operator=(const PatchObjects&) = delete;

  // Makes the scratch folder anew and finds the candidates: per distinct
  // new content, each distinct earlier content at the same path in a
  // previous release whose object the store holds and whose sizes the patch
  // mode's window covers. Fails with "disk: <folder>: <reason>".
  Status begin(const WholeBytes& whole_bytes, const ChunkLists* chunks,
               const std::optional<ChunkerParams>& params);

  std::size_t candidates() const { return candidates_.size(); }
  std::uint64_t bytes() const;  // the candidates' targets, summed
  // Makes the k-th candidate's patch into the scratch folder: maps its base
  // (checked against its digest; a damaged one is skipped, never used),
  // reads the target (checked against its digest on the way) and stops as
  // soon as the patch can no longer pay. Calls for different k may run at
  // once. Fails with `disk` when a file cannot be read or written, and with
  // the publisher's "changed while it was being published" error.
  Status make(std::size_t k, std::vector<char>& buffer, const CountBytes& count_bytes);

  // After every make(): the patches the manifest declares, by target then
  // base.
  std::vector<FilePatch> declared() const;

  // Moves the new patches from the scratch folder to their objects (an
  // object of that name already there is kept when intact) and adds them to
  // the summary. Fails with "disk: <path>: <reason>".
  Status store(const std::filesystem::path& out_dir, PublishSummary& summary);

 private:
  struct Candidate {
    std::string base;
    std::uint64_t base_size = 0;
    std::size_t file = 0;              // the target's build file
    std::uint64_t other = 0;           // the cheapest other route's bytes
    std::optional<FileChunks> chunks;  // the target's list and its chunks' forms
    // After make():
    bool made = false;
    std::string sha256;
    std::uint64_t size = 0;
  };

  std::filesystem::path root_;
  std::span<const BuildFile> files_;
  std::span<const std::string> digests_;
  std::vector<const Manifest*> previous_;
  int level_;
  std::filesystem::path objects_dir_;
  std::filesystem::path scratch_;
  std::optional<ChunkerParams> params_;
  bool made_scratch_ = false;
  std::vector<Candidate> candidates_;  // largest target first
};

// Prints the summary's line on patches.
void print_patches(std::FILE* out, const PublishSummary& summary);

}  // namespace norwen::publish
