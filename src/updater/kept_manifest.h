// The last manifest a check accepted, kept in the bookkeeping folder with the
// signature it was verified with and the validators its response carried, so
// that the next check can ask the server whether it changed and, when it did
// not, take the kept copy instead of fetching the whole manifest again.
//
// Three files in ".norwen": "manifest.json", the manifest's bytes exactly as
// received (after content decoding); "manifest.json.sig", the signature
// file's text exactly as received, only when the release was checked with a
// key; and "manifest-validators.json", the record that says where the two
// came from and binds them by their digests. The record is written last and
// read first: files that do not match it are not used, so a set mixed by a
// crash between two renames reads as no kept copy at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input_file.h"

namespace norwen {

// The validators of a manifest response, as the server wrote them.
struct ManifestValidators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;

  bool empty() const { return !etag && !last_modified; }
  bool operator==(const ManifestValidators&) const = default;
};

// The record: compact JSON, members in this order, the optional ones only
// when known: {"address":"...","etag":"...","last_modified":"...",
// "size":N,"sha256":"<64 hex>","signature_sha256":"<64 hex>"}. `address` is
// the manifest address the copy was fetched from: a copy is asked about only
// at that address.
struct KeptManifestRecord {
  std::string address;
  ManifestValidators validators;
  std::uint64_t size = 0;                       // of manifest.json
  std::string sha256;                           // of manifest.json, lower case
  std::optional<std::string> signature_sha256;  // of manifest.json.sig, when one is kept

  bool operator==(const KeptManifestRecord&) const = default;
};

std::filesystem::path kept_manifest_path(const std::filesystem::path& install_dir);
std::filesystem::path kept_signature_path(const std::filesystem::path& install_dir);
std::filesystem::path kept_record_path(const std::filesystem::path& install_dir);

// The record encoded in `text`; nothing when any member is missing or of the
// wrong type, a validator holds a line break or NUL, or the text is no JSON
// object.
std::optional<KeptManifestRecord> parse_kept_record(std::string_view text);
std::string encode_kept_record(const KeptManifestRecord& record);

// The record of `install_dir`; nothing when it is missing or unreadable.
std::optional<KeptManifestRecord> read_kept_record(const std::filesystem::path& install_dir);

// The kept files, read whole and checked against `record`.
struct KeptManifest {
  platform::FileText bytes;  // followed by the room the manifest reader needs
  std::optional<std::string> signature;
};

// Reads the kept manifest and, when `with_signature`, the kept signature;
// nothing when a file is missing, cannot be read, or differs from the
// record in size or digest, or when the record keeps no signature and one is
// wanted.
std::optional<KeptManifest> read_kept_manifest(const std::filesystem::path& install_dir,
                                               const KeptManifestRecord& record,
                                               bool with_signature);

// A change to the kept copy, prepared while a check fetches and made with
// commit() once the check has accepted the manifest. Dropped uncommitted, it
// removes what it staged and leaves the kept copy as it was.
class KeptManifestChange {
 public:
  // Nothing to change.
  KeptManifestChange() = default;
  KeptManifestChange(KeptManifestChange&& other) noexcept;
  KeptManifestChange& operator=(KeptManifestChange&& other) noexcept;
  KeptManifestChange(const KeptManifestChange&) = delete;
  KeptManifestChange& operator=(const KeptManifestChange&) = delete;
  ~KeptManifestChange();

  // A manifest fetched in full, from `address` with `validators`: its bytes
  // and its signature (when it was checked with one) go to temporaries in
  // the bookkeeping folder now, so that they need not stay in memory through
  // the rest of the check. Without validators nothing could ever be asked
  // about it: the change then drops the kept copy instead. When the
  // temporaries cannot be written the change drops it too.
  static KeptManifestChange replace(const std::filesystem::path& install_dir, std::string address,
                                    ManifestValidators validators, std::string_view bytes,
                                    std::optional<std::string_view> signature);
  // The kept copy stays and its record becomes `record` (a 304 that carried
  // other validators).
  static KeptManifestChange revalidate(const std::filesystem::path& install_dir,
                                       KeptManifestRecord record);

  // Puts the staged files in place, the record last. Never fails: a kept
  // copy that cannot be written is dropped, and the next check fetches in
  // full.
  void commit();

 private:
  enum class Kind : std::uint8_t { none, replace, revalidate, forget };

  void discard_staged() noexcept;

  Kind kind_ = Kind::none;
  std::filesystem::path install_dir_;
  KeptManifestRecord record_;
  bool staged_signature_ = false;
};

// Removes the record, so that nothing kept is used again. Never fails.
void forget_kept_manifest(const std::filesystem::path& install_dir) noexcept;

}  // namespace norwen
