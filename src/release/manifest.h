// The release manifest's records and their strict reader.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "release/chunk_list.h"
#include "release/pack_list.h"
#include "release/patch_list.h"

namespace norwen {

// A file entry's member that marks a program.
inline constexpr std::string_view kExecMember = "exec";

struct ManifestFile {
  std::string path;  // manifest path, "/"-separated, as written
  std::uint64_t size = 0;
  std::string sha256;  // 64 hex digits, either case
  // The length of the file's zstd object (release_layout.h), when the
  // release has one: zstd frames that decode to exactly `size` bytes whose
  // SHA-256 is `sha256`.
  std::optional<std::uint64_t> zstd = std::nullopt;
  // The document's "exec": true marks a program, installed executable. Kept
  // as written so that validate_manifest can refuse a spelled-out false.
  std::optional<bool> exec = std::nullopt;

  bool executable() const { return exec.value_or(false); }
  bool operator==(const ManifestFile&) const = default;
};

// One file of a ManifestFiles list, viewed in place: good while the list
// lives and is not changed.
struct ManifestFileView {
  std::string_view path;
  std::uint64_t size = 0;
  std::string_view sha256;
  std::optional<std::uint64_t> zstd = std::nullopt;
  std::optional<bool> exec = std::nullopt;

  bool executable() const { return exec.value_or(false); }
  explicit operator ManifestFile() const {
    return ManifestFile{std::string(path), size, std::string(sha256), zstd, exec};
  }
  bool operator==(const ManifestFileView&) const = default;
};

// Handed each large buffer a manifest's file list is laid out in, after it
// is reserved and before it is filled: a list of a hundred thousand files
// takes tens of megabytes, which the caller, knowing the system, may ask to
// have backed by huge pages (platform::prefer_huge_pages). Null: nothing is
// asked.
using BufferAdvice = void (*)(void* data, std::size_t size);

// The manifest's file list, held compactly: a release can list a hundred
// thousand files. The paths and digests lie back to back in one text, and
// each entry keeps where its own lie, so no entry costs an allocation of its
// own. Entries are read as ManifestFileView values.
class ManifestFiles {
 public:
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // yields values, not references
    using value_type = ManifestFileView;
    using reference = ManifestFileView;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    const ManifestFileView operator*() const { return (*files_)[i_]; }
    const ManifestFileView operator[](difference_type n) const { return (*files_)[i_ + n]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return const_iterator(files_, i_++); }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return const_iterator(files_, i_--); }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }
    auto operator<=>(const const_iterator& other) const { return i_ <=> other.i_; }

   private:
    friend class ManifestFiles;
    const_iterator(const ManifestFiles* files, std::size_t i) : files_(files), i_(i) {}
    const ManifestFiles* files_ = nullptr;
    std::size_t i_ = 0;
  };

  ManifestFiles() = default;
  ManifestFiles(std::initializer_list<ManifestFile> files);
  ManifestFiles(const std::vector<ManifestFile>& files);  // NOLINT: a list converts

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Const, so that assigning to a member of the copy does not compile.
  const ManifestFileView operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    const char* text = text_.data() + e.offset;
    return {{text, e.path_size},
            e.size,
            {text + e.path_size, e.sha256_size},
            e.has_zstd ? std::optional(e.zstd) : std::nullopt,
            e.has_exec ? std::optional(e.exec) : std::nullopt};
  }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entries_.size()); }

  // Room for `count` entries whose texts take `text_bytes` together, each
  // block handed to `advise` when there is one.
  void reserve(std::size_t count, std::size_t text_bytes, BufferAdvice advise = nullptr);
  void clear();
  // Appends a copy of the file's texts.
  void append(std::string_view path, std::uint64_t size, std::string_view sha256,
              std::optional<std::uint64_t> zstd = std::nullopt,
              std::optional<bool> exec = std::nullopt);
  void push_back(const ManifestFile& file) {
    append(file.path, file.size, file.sha256, file.zstd, file.exec);
  }
  // Replaces entry `i`; its old texts stay behind in the list's text.
  void replace(std::size_t i, const ManifestFile& file);

  // Owning copies, in order.
  std::vector<ManifestFile> to_vector() const;

  // The same files in the same order.
  bool operator==(const ManifestFiles& other) const;
  bool operator==(const std::vector<ManifestFile>& other) const;

 private:
  struct Entry {
    std::uint64_t offset;  // of the path in text_; the digest follows it
    std::uint64_t size;
    std::uint64_t path_size;
    std::uint64_t sha256_size;
    std::uint64_t zstd;
    bool has_zstd;
    bool has_exec;
    bool exec;
  };
  std::string text_;
  std::vector<Entry> entries_;
};

struct NewsItem {
  std::string title;
  std::string date;
  std::string url;
  std::string summary;

  bool operator==(const NewsItem&) const = default;
};

struct Manifest {
  std::uint32_t format = 0;
  std::string version;
  // Signed releases count up from 1; absent in unsigned ones.
  std::optional<std::uint64_t> serial;
  // When a signed release stops being accepted (release/utc_time.h); absent:
  // never.
  std::optional<std::string> expires;
  std::string files_base = "files/";
  std::string launch;
  std::vector<std::string> args;
  ManifestFiles files;
  std::vector<std::string> obsolete;  // the document's "delete" list: paths to remove
  std::vector<NewsItem> news;
  std::string status_url;
  std::string min_launcher;
  // How chunked files were cut, and their chunk lists (release/chunk_list.h).
  std::optional<ChunkerSpec> chunker;
  ChunkLists chunks;
  // Packs of small files (release/pack_list.h).
  std::vector<Pack> packs;
  // Binary patches from earlier contents (release/patch_list.h).
  std::vector<FilePatch> patches;

  bool operator==(const Manifest&) const = default;
};

// Reads a manifest document. Returns nothing when any reading rule is broken:
// a missing required member, a member given twice, a null, a wrong type, a
// number with fraction or exponent or out of range, a byte-order mark, or
// anything but whitespace after the document. Unknown members are ignored.
// The file list's buffers go through `advise`.
std::optional<Manifest> read_manifest(std::string_view bytes, BufferAdvice advise = nullptr);
// The same, reading `bytes` in place: it grows the string by the few bytes of
// room the parser needs past the text, where read_manifest(string_view)
// copies the whole document.
std::optional<Manifest> read_manifest_in_place(std::string&& bytes, BufferAdvice advise = nullptr);
// The same, reading `bytes` where they lie and leaving them as they are, for
// a caller that keeps them: at least kManifestReadPadding bytes past their
// end must be readable (a std::string's spare capacity, or what
// platform::read_file leaves).
inline constexpr std::size_t kManifestReadPadding = 64;
std::optional<Manifest> read_manifest_padded(std::string_view bytes, std::size_t readable,
                                             BufferAdvice advise = nullptr);

// Checks the rules in order; the first broken one fails: format 1 only
// ("launcher_outdated: manifest format <n>"), `launch`, then each file's
// path and digest ("bad_manifest: invalid sha256 for <path>"), then each
// `delete` entry (paths fail as safe_relative_path does), then that no
// `delete` entry names a file of the release, ignoring empty and "." names
// and ASCII case ("bad_manifest: delete entry <quoted path> names a file of
// the release"), then `expires` ("bad_manifest: invalid expires <quoted
// text>" unless parse_utc_time reads it), then the chunk rules of
// validate_chunks(), then the compressed forms' rules of
// validate_compressed_forms(), then that each file's "exec" is true when
// given ("bad_manifest: exec of <path> is false: only true marks a
// program"), then the patch rules of validate_patches(), then the pack
// rules of validate_packs().
Status validate_manifest(const Manifest& manifest);

}  // namespace norwen
