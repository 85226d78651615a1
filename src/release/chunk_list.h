// Chunk lists: the manifest's description of a large file as content-defined
// chunks, so that an update can build the file from the chunks it already has
// and fetch only the others. Each chunk is an object of its own in the files/
// layout, named by its SHA-256 like a whole file.
//
// In the document: a "chunker" member at the top, naming the chunker and its
// sizes, and a "chunks" member on a file entry, the file's chunks in order,
// each a [size, "sha256"] pair:
//
//   "chunker": {"name": "fastcdc-gear-1", "min": 16384, "avg": 65536, "max": 262144},
//   "files": [{"path": "data/world.pak", "size": 1572864, "sha256": "…",
//              "chunks": [[65536, "…"], [70123, "…"], …]}, …]
//
// Launchers that know nothing of chunks ignore both members and download
// whole files, which are always published too. A later chunker would come
// under another member name, so that this launcher, which refuses a chunker
// it does not know, ignores it instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "release/chunker.h"

namespace norwen {

struct Manifest;

// The one chunker this launcher knows, and the sizes the publisher cuts with
// unless told otherwise.
inline constexpr std::string_view kChunkerName = "fastcdc-gear-1";
inline constexpr ChunkerParams kDefaultChunkerParams{8 << 10, 32 << 10, 128 << 10};
// Files this large or larger may carry a chunk list; smaller ones may not.
inline constexpr std::uint64_t kChunkedFileMinSize = std::uint64_t{1} << 20;

// The "chunker" member as written; validate_chunks() decides whether this
// launcher can cut with it.
struct ChunkerSpec {
  std::string name;
  std::uint64_t min = 0;
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
  std::string unknown_member;  // the first member this launcher does not know

  bool operator==(const ChunkerSpec&) const = default;
};

using Sha256Bytes = std::array<unsigned char, 32>;

struct ChunkRef {
  Sha256Bytes sha256{};
  std::uint64_t size = 0;

  bool operator==(const ChunkRef&) const = default;
};

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Sha256Bytes& digest);
// The digest that 64 hexadecimal digits of either case spell, or nothing.
std::optional<Sha256Bytes> parse_digest_hex(std::string_view text);

// One chunked file's list, viewed in place in its ChunkLists.
struct FileChunks {
  std::size_t file = 0;  // index of the file entry in the manifest's files
  std::span<const ChunkRef> chunks;
  bool digests_well_formed = true;  // false: some digest was not 64 hex digits
  // The file entry's "chunks_zstd" (compressed_form.h): per chunk, the
  // length of its zstd object, 0 for a chunk without one; empty when the
  // entry has none. validate_compressed_forms() checks that it matches.
  std::span<const std::uint64_t> forms;
};

// Every chunk list of a manifest, held once: copies of a Manifest (the
// state's, the update run's) share it, so a large file's list is never held
// twice. Immutable once built, so sharing needs no lock.
class ChunkLists {
 public:
  class Builder;

  std::size_t size() const { return data_ ? data_->files.size() : 0; }
  bool empty() const { return size() == 0; }
  // The i-th chunked file, in manifest order.
  FileChunks operator[](std::size_t i) const;
  // The list of the file entry at `file`, if it has one.
  std::optional<FileChunks> find(std::size_t file) const;
  // The first file entry with compressed chunk sizes but no list, if any.
  std::optional<std::size_t> forms_without_list() const;

  // The same lists of the same files.
  bool operator==(const ChunkLists& other) const;

 private:
  struct Entry {
    std::size_t file;
    std::size_t first;  // into chunks
    std::size_t count;
    bool digests_well_formed;
    std::size_t forms_first = 0;  // into forms
    std::size_t forms_count = 0;
    bool operator==(const Entry&) const = default;
  };
  struct Forms {
    std::size_t file;
    std::size_t first;  // into forms
    std::size_t count;
  };
  struct Data {
    std::vector<ChunkRef> chunks;
    std::vector<Entry> files;  // by increasing file index
    std::vector<std::uint64_t> forms;
    std::optional<std::size_t> forms_without_list;
  };
  std::shared_ptr<const Data> data_;
};

// Collects the lists as a reader or the publisher meets them, file by file in
// increasing file order.
class ChunkLists::Builder {
 public:
  // Starts the list of the file entry at `file`, dropping an unfinished one.
  void begin(std::size_t file);
  void add(const ChunkRef& chunk) { data_->chunks.push_back(chunk); }
  // Notes a digest that was not 64 hex digits (added as zeros).
  void add_malformed(std::uint64_t size) {
    data_->chunks.push_back(ChunkRef{{}, size});
    well_formed_ = false;
  }
  // Ends the list begun last.
  void end();
  // Drops the list begun last.
  void cancel();
  // The compressed chunk sizes of the file entry at `file`, before or after
  // its list; finish() matches them to it, and notes sizes of a file that
  // has no list (forms_without_list).
  void add_forms(std::size_t file, std::span<const std::uint64_t> sizes);
  ChunkLists finish();

 private:
  std::shared_ptr<Data> data_ = std::make_shared<Data>();
  std::vector<Forms> pending_forms_;  // matched to their lists in finish()
  std::optional<std::size_t> file_;
  std::size_t first_ = 0;
  bool well_formed_ = true;
};

// The parameters `spec` names, when this launcher can cut with them.
std::optional<ChunkerParams> supported_chunker(const ChunkerSpec& spec);
// The spec that names `params`.
ChunkerSpec chunker_spec(const ChunkerParams& params);

// The chunk rules, checked after every other rule of validate_manifest, in
// this order, each failing with bad_manifest: chunk lists without a
// "chunker"; a chunker of another name ("unknown chunker \"<name>\""), with a
// member this launcher does not know ("unknown chunker parameter \"<name>\"")
// or with sizes it cannot cut with ("unsupported chunker sizes <min>, <avg>,
// <max>"); then per chunked file in manifest order: a file under 1 MiB ("chunk
// list on <path>, a file under 1 MiB"), more chunks than its size allows at
// the minimum chunk size ("too many chunks for <path>"), a digest that is not
// 64 hex digits ("invalid chunk sha256 for <path>"), an empty chunk ("empty
// chunk in <path>") or one over the maximum ("chunk over <max> bytes in
// <path>"), and sizes that do not add up ("chunk sizes of <path> add up to
// more than <size> bytes", or "… add up to <n> bytes, not <size>").
Status validate_chunks(const Manifest& manifest);

// Appends `"chunks": [[size, "sha256"], …]`, the form the reader reads.
void append_chunk_list(std::string& out, std::span<const ChunkRef> chunks);
// Appends `"chunks_zstd": [n, …]`.
void append_chunk_forms(std::string& out, std::span<const std::uint64_t> forms);
// Appends `"chunker": {"name": …, "min": …, "avg": …, "max": …}`. Fails with
// `bad_manifest: chunker name is not UTF-8 text` when the name cannot be
// written as JSON.
Status append_chunker(std::string& out, const ChunkerSpec& spec);

}  // namespace norwen
