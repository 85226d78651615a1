// The publisher's side of compressed forms: each distinct object compressed
// with zstd, kept when it saves enough, declared in the manifest by its
// length and stored beside the raw object, which stays.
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
#include "scratch_dir.h"

namespace norwen::publish {

// Whether a compressed form of `compressed` bytes is worth publishing for
// `size` bytes of content: it saves at least 5 % (rounded up). Below that a
// player's link barely notices, while the store holds a second copy and the
// launcher decodes for nothing.
bool compression_pays(std::uint64_t size, std::uint64_t compressed);
// The most a form of `size` bytes of content may take and still pay.
std::uint64_t most_that_pays(std::uint64_t size);

// Counts a form of `size` bytes for `raw_size` bytes of content in the
// summary and, when it is new (not `kept`), moves it from
// `scratch/<sha256>.zst` to its object in `objects_dir`, naming it below
// `out_dir` in the summary when it `replaces` a damaged one. Fails with
// "disk: <path>: <reason>".
Status store_form(const std::filesystem::path& scratch, const std::filesystem::path& objects_dir,
                  const std::filesystem::path& out_dir, const std::string& sha256,
                  std::uint64_t size, std::uint64_t raw_size, bool kept, bool replaces,
                  PublishSummary& summary);

// The level "N" names, when it is one the compressor takes (1 to 19).
std::optional<int> parse_zstd_level(std::string_view text);

// Prints the summary's line on compressed forms: how many objects have one,
// and their bytes against the raw objects'.
void print_compressed(std::FILE* out, const PublishSummary& summary);

class CompressedObjects {
 public:
  using CountBytes = std::function<void(std::uint64_t bytes)>;

  // `files` were listed below `root` and hashed to `digests`; the forms go
  // beside the raw objects in `objects_dir`, new ones first into `scratch`
  // (a folder of the run's own, made here and removed with this object),
  // so that nothing of the release is written before its manifest is
  // judged. `level`: kZstdMinLevel to kZstdMaxLevel. A large file is
  // compressed on `threads` threads of libzstd's, so that the last large
  // file does not leave all cores but one idle.
  CompressedObjects(const std::filesystem::path& root, std::span<const BuildFile> files,
                    std::span<const std::string> digests, int level, unsigned threads,
                    std::filesystem::path objects_dir, std::filesystem::path scratch);
  ~CompressedObjects();
  CompressedObjects(const CompressedObjects&) = delete;
  CompressedObjects& operator=(const CompressedObjects&) = delete;

  // Makes the scratch folder, anew. Fails with "disk: <folder>: <reason>".
  Status begin();

  // The distinct objects, and their bytes.
  std::size_t objects() const { return objects_.size(); }
  std::uint64_t bytes() const;
  // For the k-th: keeps a form already in the store when it decodes to the
  // object's bytes and pays, else compresses the file into the scratch
  // folder, checking on the way that its bytes are still those hashed.
  // Calls for different k may run at once. Fails with `disk` when a file
  // cannot be read or written, and with the publisher's "changed while it
  // was being published" error.
  Status prepare(std::size_t k, std::vector<char>& buffer, const CountBytes& count_bytes);

  // After every prepare(): the length of the form the manifest declares
  // for the content `sha256`, if it has one.
  std::optional<std::uint64_t> declared(std::string_view sha256) const;

  // Moves the new forms from the scratch folder to their objects (a damaged
  // one in place of what was there, reported by its name below `out_dir`)
  // and adds them to the summary's counts. Fails with "disk: <path>:
  // <reason>".
  Status store(const std::filesystem::path& out_dir, PublishSummary& summary);

 private:
  enum class State { none, kept, made };
  struct Object {
    std::string sha256;
    std::size_t file = 0;  // into files_
    State state = State::none;
    bool replace = false;    // what lies at the object's name is damaged
    std::uint64_t size = 0;  // of the form, when kept or made
  };

  Result<bool> keep_existing(Object& object, std::vector<char>& buffer,
                             const CountBytes& count_bytes) const;
  Status compress(Object& object, std::vector<char>& buffer, const CountBytes& count_bytes) const;

  std::filesystem::path root_;
  std::span<const BuildFile> files_;
  int level_;
  unsigned threads_;
  std::filesystem::path objects_dir_;
  ScratchDir scratch_;
  std::vector<Object> objects_;  // by digest
};

}  // namespace norwen::publish
