/*
 * Stages, commits and reads back a manifest, its optional signature and the JSON record that ties
 * them together by size and digest. A change writes its temporaries when it is made, and commit()
 * renames them and then writes the record; a change destroyed before that removes them. Reading
 * goes the other way: the record comes first, and the files count only if they match it. Most
 * failures end in dropping the kept copy, since losing it costs only a full fetch.
 */
#include "updater/kept_manifest.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/json_text.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "release/install_layout.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;

// Used both to make a record and to check files against it, so the two digests compare as plain
// text.
std::string digest_of(std::string_view bytes) {
  platform::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

// Writes `bytes` to `path`, created or truncated. False when any step fails.
bool write_whole(const fs::path& path, std::string_view bytes) {
  // Stops at the first step that fails; a failing close() counts too, as a write error may show
  // only then.
  platform::OutputFile file;
  return file.open(path) && file.write(bytes) && file.close();
}

// The error_code overload keeps a missing file or a refused removal from throwing, which the
// destructor and the noexcept callers rely on.
void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool write_record(const fs::path& install_dir, const KeptManifestRecord& record) {
  platform::AtomicWriteOptions options;
  // The temporary sits in the same folder as the record, so the rename never has to cross file
  // systems.
  options.temp = bookkeeping_path(install_dir) / kKeptRecordTempFile;
  return platform::write_file_atomically(kept_record_path(install_dir), encode_kept_record(record),
                                         options)
      .has_value();
}

// A string member, when there is one; `ok` turns false when it is of
// another type.
std::optional<std::string> optional_string(const nlohmann::json& doc, const char* name, bool& ok) {
  // Absent and mistyped members both give nothing; only `ok` tells them apart. It is never set
  // back to true, so a caller can read several members and test it once.
  const auto it = doc.find(name);
  if (it == doc.end()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Whether `value` can go back into a request header: a record spoiled to
// hold a line break would otherwise fail every later check.
bool sendable(const std::optional<std::string>& value) {
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
  // there. An absent value passes, as no header is sent for it.
  return !value || value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

fs::path kept_manifest_path(const fs::path& install_dir) {
  return bookkeeping_path(install_dir) / kKeptManifestFile;
}

fs::path kept_signature_path(const fs::path& install_dir) {
  return bookkeeping_path(install_dir) / kKeptSignatureFile;
}

fs::path kept_record_path(const fs::path& install_dir) {
  return bookkeeping_path(install_dir) / kKeptRecordFile;
}

std::optional<KeptManifestRecord> parse_kept_record(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which is no object, so the
  // next test covers it too.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto address = doc.find("address");
  const auto size = doc.find("size");
  const auto sha256 = doc.find("sha256");
  // Only a non-negative integer passes as the size: -1 and 1.5 are both refused. Members not
  // looked up here are ignored.
  if (address == doc.end() || !address->is_string() || size == doc.end() ||
      !size->is_number_unsigned() || sha256 == doc.end() || !sha256->is_string()) {
    return std::nullopt;
  }
  bool ok = true;
  KeptManifestRecord record;
  record.address = address->get<std::string>();
  record.validators.etag = optional_string(doc, "etag", ok);
  record.validators.last_modified = optional_string(doc, "last_modified", ok);
  record.size = size->get<std::uint64_t>();
  record.sha256 = sha256->get<std::string>();
  record.signature_sha256 = optional_string(doc, "signature_sha256", ok);
  // One bad optional member loses the whole record, not just that member.
  if (!ok || !sendable(record.validators.etag) || !sendable(record.validators.last_modified)) {
    return std::nullopt;
  }
  return record;
}

std::string encode_kept_record(const KeptManifestRecord& record) {
  // A header value may hold bytes that are not UTF-8; they are replaced,
  // and the copy is then asked about with a validator that matches
  // nothing and fetched in full.
  std::string out = "{\"address\":";
  append_json_string(out, record.address, InvalidUtf8::replace);
  // An absent validator is left out rather than written as null, which parse_kept_record would
  // refuse as no string.
  if (record.validators.etag) {
    out += ",\"etag\":";
    append_json_string(out, *record.validators.etag, InvalidUtf8::replace);
  }
  if (record.validators.last_modified) {
    out += ",\"last_modified\":";
    append_json_string(out, *record.validators.last_modified, InvalidUtf8::replace);
  }
  out += ",\"size\":";
  append_json_number(out, record.size);
  out += ",\"sha256\":";
  append_json_string(out, record.sha256);
  if (record.signature_sha256) {
    out += ",\"signature_sha256\":";
    append_json_string(out, *record.signature_sha256);
  }
  out += '}';
  return out;
}

std::optional<KeptManifestRecord> read_kept_record(const fs::path& install_dir) {
  auto text = platform::read_file(kept_record_path(install_dir));
  if (!text) return std::nullopt;
  return parse_kept_record(text->view());
}

std::optional<KeptManifest> read_kept_manifest(const fs::path& install_dir,
                                               const KeptManifestRecord& record,
                                               bool with_signature) {
  // Tested before any file is read; it also ensures that the signature digest dereferenced below
  // has a value.
  if (with_signature && !record.signature_sha256) return std::nullopt;
  auto bytes = platform::read_file(kept_manifest_path(install_dir));
  // The size is compared first, so a file of another length is turned down without being hashed.
  if (!bytes || bytes->size != record.size || digest_of(bytes->view()) != record.sha256) {
    return std::nullopt;
  }
  KeptManifest kept{std::move(bytes).value(), std::nullopt};
  if (with_signature) {
    auto signature = platform::read_file(kept_signature_path(install_dir));
    if (!signature || digest_of(signature->view()) != *record.signature_sha256) {
      return std::nullopt;
    }
    // Copied into a string of its own, because the text that was read ends with this block.
    kept.signature.emplace(signature->view());
  }
  return kept;
}

KeptManifestChange::KeptManifestChange(KeptManifestChange&& other) noexcept {
  *this = std::move(other);
}

KeptManifestChange& KeptManifestChange::operator=(KeptManifestChange&& other) noexcept {
  if (this == &other) return *this;
  discard_staged();
  // Taking the kind away from `other` hands over the temporaries: its destructor then finds
  // nothing to discard and leaves them for this object.
  kind_ = std::exchange(other.kind_, Kind::none);
  install_dir_ = std::move(other.install_dir_);
  record_ = std::move(other.record_);
  staged_signature_ = std::exchange(other.staged_signature_, false);
  return *this;
}

KeptManifestChange::~KeptManifestChange() {
  discard_staged();
}

void KeptManifestChange::discard_staged() noexcept {
  // Only a replace has temporaries. Once commit() has reset the kind, the destructor passes
  // through here without touching anything.
  if (kind_ != Kind::replace) return;
  remove_quietly(bookkeeping_path(install_dir_) / kKeptManifestTempFile);
  if (staged_signature_) remove_quietly(bookkeeping_path(install_dir_) / kKeptSignatureTempFile);
  kind_ = Kind::none;
}

KeptManifestChange KeptManifestChange::replace(const fs::path& install_dir, std::string address,
                                               ManifestValidators validators,
                                               std::string_view bytes,
                                               std::optional<std::string_view> signature) {
  KeptManifestChange change;
  change.install_dir_ = install_dir;
  // The starting answer, so each early return below yields a change whose commit() drops the kept
  // copy.
  change.kind_ = Kind::forget;
  if (validators.empty()) return change;
  std::error_code ec;
  fs::create_directories(bookkeeping_path(install_dir), ec);
  if (ec) return change;
  // Kind and signature flag are set before the writing, so that discard_staged() also removes a
  // temporary left half written.
  change.kind_ = Kind::replace;
  change.staged_signature_ = signature.has_value();
  if (!write_whole(bookkeeping_path(install_dir) / kKeptManifestTempFile, bytes) ||
      (signature &&
       !write_whole(bookkeeping_path(install_dir) / kKeptSignatureTempFile, *signature))) {
    change.discard_staged();
    // discard_staged() has reset the kind to none, which would leave the old copy in place on
    // commit.
    change.kind_ = Kind::forget;
    return change;
  }
  // Size and digests come from the bytes in memory, not from the temporaries, so a temporary that
  // was altered on disk fails the check in read_kept_manifest. Only this record stays in the
  // object; the views are not needed after the return.
  change.record_ =
      KeptManifestRecord{std::move(address), std::move(validators), bytes.size(), digest_of(bytes),
                         signature ? std::optional(digest_of(*signature)) : std::nullopt};
  return change;
}

KeptManifestChange KeptManifestChange::revalidate(const fs::path& install_dir,
                                                  KeptManifestRecord record) {
  // Nothing is written until commit(), so dropping this change has nothing to clean up.
  KeptManifestChange change;
  change.kind_ = Kind::revalidate;
  change.install_dir_ = install_dir;
  change.record_ = std::move(record);
  return change;
}

void KeptManifestChange::commit() {
  // The kind is cleared up front, so a second commit() does nothing and the destructor leaves the
  // files alone. Cleaning up after a failure is therefore this method's own task.
  const Kind kind = std::exchange(kind_, Kind::none);
  const fs::path dir = bookkeeping_path(install_dir_);
  switch (kind) {
    case Kind::none:
      return;
    case Kind::forget:
      forget_kept_manifest(install_dir_);
      return;
    case Kind::revalidate:
      // A failed write drops the whole copy, although the old record may still match its files.
      if (!write_record(install_dir_, record_)) forget_kept_manifest(install_dir_);
      return;
    case Kind::replace:
      break;
  }
  // Each file is renamed into place whole; until the record follows, the
  // old record names other digests and the new files are not used.
  std::error_code ec;
  fs::rename(dir / kKeptManifestTempFile, kept_manifest_path(install_dir_), ec);
  // An error from the first rename skips both branches, so the kept signature is not touched
  // before the cleanup below.
  if (!ec && staged_signature_) {
    fs::rename(dir / kKeptSignatureTempFile, kept_signature_path(install_dir_), ec);
  } else if (!ec) {
    // An unsigned release keeps no signature; one kept before is stale.
    remove_quietly(kept_signature_path(install_dir_));
  }
  // The record is written only when the renames went through. A temporary that was already renamed
  // is no longer there, and removing it again is ignored.
  if (ec || !write_record(install_dir_, record_)) {
    remove_quietly(dir / kKeptManifestTempFile);
    remove_quietly(dir / kKeptSignatureTempFile);
    forget_kept_manifest(install_dir_);
  }
}

void forget_kept_manifest(const fs::path& install_dir) noexcept {
  // The record goes first: without it the other two are never read.
  remove_quietly(kept_record_path(install_dir));
  // Each removal ignores its own failure, so one file that cannot be removed does not keep the
  // next from being tried.
  remove_quietly(kept_manifest_path(install_dir));
  remove_quietly(kept_signature_path(install_dir));
}

}  // namespace norwen
