/*
 * Makes and loads the signing key, keeps it out of the published files, signs the manifest and
 * decides which serial and version a run may publish. The functions share no state: the key, its
 * mark and the manifests are passed in by the caller. Wherever the key's text is held in a buffer,
 * it is overwritten with zeros before the outcome is examined, so failing paths clear it too. A
 * run is judged by serial_for_run() and refuse_downgrade(), while commit_signature() is the step
 * that writes to OUT_DIR.
 */
#include "release_signing.h"

#include <algorithm>
#include <system_error>

#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/private_file.h"
#include "platform/sha256.h"
#include "release/install_path.h"
#include "release/release_layout.h"
#include "release/serial.h"
#include "release/signature.h"
#include "release/version.h"

namespace norwen::publish {
namespace {

Error disk(const platform::OsError& error) {
  return Error(ErrorCode::disk, error.text());
}

std::string serial_text(const Manifest& m) {
  return m.serial ? "serial " + std::to_string(*m.serial) : "no serial";
}

}  // namespace

// The public key is answered only once the private one is on disk, so a caller never receives a
// public key whose private half was not saved.
Result<std::string> make_release_key(const std::filesystem::path& key_file) {
  auto key = platform::Ed25519PrivateKey::generate();
  if (!key) return Error(ErrorCode::disk, "cannot make a key: " + key.error().text);
  auto pem = key->to_pem();
  if (!pem) return Error(ErrorCode::disk, "cannot make a key: " + pem.error().text);
  auto written = platform::create_private_file(key_file, *pem);
  // The new text has the old length, so the zeros go into the storage that held the key.
  pem->assign(pem->size(), '\0');  // no copy of the key outlives the file
  if (!written) return disk(written.error());
  return encode_release_key(key->public_key());
}

Result<platform::Ed25519PrivateKey> load_release_key(const std::filesystem::path& key_file) {
  auto text = platform::read_file(key_file);
  if (!text) return disk(text.error());
  auto key = platform::Ed25519PrivateKey::from_pem(text->view());
  // Has to follow from_pem(), which reads this same buffer through the view.
  std::fill_n(text->data.get(), text->size, '\0');
  if (!key) {
    return Error(ErrorCode::bad_manifest, "--sign " + key_file.string() + ": " + key.error().text);
  }
  return std::move(key).value();
}

// Takes two marks because each catches what the other misses: the identity finds the key under
// another name even before anything is hashed, and the size with the digest finds a copy, which is
// a different file.
Result<KeyFileMark> mark_key_file(const std::filesystem::path& key_file) {
  auto identity = platform::file_identity(key_file);
  if (!identity) return disk(identity.error());
  auto text = platform::read_file(key_file);
  if (!text) return disk(text.error());
  platform::Sha256 digest;
  digest.update(text->data.get(), text->size);
  KeyFileMark mark{*identity, text->size, digest.finish()};
  std::fill_n(text->data.get(), text->size, '\0');
  return mark;
}

// `digests` must run parallel to `files`, as both are read with one index. The first match ends
// the search.
Status keep_key_out(const KeyFileMark& key, const std::vector<BuildFile>& files,
                    const std::vector<std::string>* digests) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const BuildFile& file = files[i];
    const char* how = nullptr;
    if (file.identity == key.identity) {
      how = "the same file";
    } else if (digests != nullptr && file.size == key.size && (*digests)[i] == key.sha256) {
      // The null test comes first, so a call without digests compares identities only. The digest
      // is looked at just for files of the key's length.
      how = "the same bytes";
    }
    if (how != nullptr) {
      return Error(ErrorCode::bad_manifest,
                   "cannot publish " + quoted_literal(file.path) + ": it is the --sign key (" +
                       how + "), which would be served to anyone; keep the key out of BUILD_DIR");
    }
  }
  return {};
}

// The signature covers exactly these bytes, so `document` must be the manifest's text as it will
// be written; a single changed byte would make it fail to verify.
Result<std::string> sign_document(const platform::Ed25519PrivateKey& key,
                                  std::string_view document) {
  auto signature = key.sign(document);
  if (!signature) return Error(ErrorCode::disk, "cannot sign: " + signature.error().text);
  return encode_signature(*signature);
}

Status commit_signature(const std::filesystem::path& out_dir,
                        const platform::Ed25519PrivateKey& key, std::string_view document) {
  // Signing comes before any change on disk, so a failure here leaves the signature file already
  // there as it was.
  NORWEN_ASSIGN_OR_RETURN(const std::string text, sign_document(key, document));
  const std::filesystem::path path =
      out_dir / (std::string(kManifestPath) + std::string(kSignatureSuffix));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Error(ErrorCode::disk, path.parent_path().string() + ": " + ec.message());
  // Flushed with the manifest that follows it, which flushes the whole file
  // system before its rename.
  if (auto written = platform::write_file_atomically(path, text); !written) {
    return disk(written.error());
  }
  return {};
}

Result<std::optional<std::uint64_t>> serial_for_run(const std::optional<Manifest>& live,
                                                    const std::optional<Manifest>& previous,
                                                    bool signing) {
  // With only one of the two there is nothing to compare, and the run goes on to the signing
  // rules.
  if (live && previous) {
    // A previous release without a serial counts as 0, so a live serial of 1 is already newer.
    // Live 7 over previous 5 is refused; 7 and 7 pass.
    const bool newer_serial = live->serial && *live->serial > previous->serial.value_or(0);
    // Versions decide only when the live release has no serial; once it has one, the serial alone
    // counts.
    const bool newer_version = !live->serial && version_is_older(previous->version, live->version);
    if (newer_serial || newer_version) {
      return Error(ErrorCode::bad_manifest, "the live release in OUT_DIR (version " +
                                                live->version + ", " + serial_text(*live) +
                                                ") is newer than the --previous one this run was "
                                                "built on (version " +
                                                previous->version + ", " + serial_text(*previous) +
                                                "); publish from the live manifest instead");
    }
  }
  if (!signing) {
    if (live && live->serial) {
      return Error(ErrorCode::bad_manifest,
                   "the live release in OUT_DIR is signed (" + serial_text(*live) +
                       "); publish with --sign, or launchers that check signatures refuse "
                       "the new one");
    }
    // A success holding no serial, which the caller must tell apart from the errors above.
    return std::optional<std::uint64_t>();
  }
  // The previous release wins over the live one. The check above has ruled out a live serial
  // higher than the previous one, so the next serial exceeds both: previous 7 with live 6 gives 8.
  const std::optional<Manifest>& base = previous ? previous : live;
  NORWEN_ASSIGN_OR_RETURN(const std::uint64_t serial,
                          next_serial(base ? base->serial : std::nullopt));
  return std::optional<std::uint64_t>(serial);
}

// An equal version is not older, so publishing the same version again passes without the option.
Status refuse_downgrade(const std::optional<Manifest>& live,
                        const std::optional<Manifest>& previous, std::string_view version,
                        bool allowed) {
  if (allowed) return {};
  const auto refuse = [&](const char* which, const Manifest& newer) -> Status {
    return Error(ErrorCode::bad_manifest, "version " + std::string(version) + " is older than " +
                                              which + " (version " + newer.version +
                                              "); give --allow-downgrade to go back to it");
  };
  // The live release is tested first, so when both are newer the message names the live one.
  if (live && version_is_older(version, live->version)) {
    return refuse("the live release in OUT_DIR", *live);
  }
  if (previous && version_is_older(version, previous->version)) {
    return refuse("the --previous release", *previous);
  }
  return {};
}

}  // namespace norwen::publish
