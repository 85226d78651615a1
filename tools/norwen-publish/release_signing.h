// The publisher's side of signed releases: making the key, loading it, and
// the serial, rollback and downgrade rules of a run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "build_folder.h"
#include "platform/ed25519.h"
#include "platform/file_beneath.h"
#include "release/manifest.h"

namespace norwen::publish {

// `norwen-publish keygen KEYFILE`: writes a new private key to `key_file`
// (PEM, mode 0600, never replacing a file) and answers the public key as the
// launcher is given it. Fails with `disk: <file>: <description>` ("File
// exists" when there is one already) or `disk: cannot make a key: <reason>`.
Result<std::string> make_release_key(const std::filesystem::path& key_file);

// The private key in `key_file`, for --sign. Fails with `disk: <file>:
// <description>` when it cannot be read, or `bad_manifest: --sign <file>:
// <reason>` when it holds no unencrypted Ed25519 key.
Result<platform::Ed25519PrivateKey> load_release_key(const std::filesystem::path& key_file);

// What the --sign key file is, so that it never goes into a release as one of
// its world-readable objects: which file it is and what its bytes are.
struct KeyFileMark {
  platform::FileIdentity identity;
  std::uint64_t size = 0;
  std::string sha256;
};

// Marks `key_file`. Fails with `disk: <file>: <description>` when it cannot
// be read.
Result<KeyFileMark> mark_key_file(const std::filesystem::path& key_file);

// Refuses, with `bad_manifest: cannot publish "<path>": it is the --sign
// key`, a build file that is the key file itself (a hard link to it, or the
// key kept in the build folder), and, once `digests` (in listing order) are
// known, one that holds the key's bytes. Pass no digests at listing time.
Status keep_key_out(const KeyFileMark& key, const std::vector<BuildFile>& files,
                    const std::vector<std::string>* digests);

// The signature file's text for `document`, signed with `key`. Fails with
// `disk: cannot sign: <reason>`.
Result<std::string> sign_document(const platform::Ed25519PrivateKey& key,
                                  std::string_view document);

// Writes the signature of `document` beside OUT_DIR's manifest, under a
// temporary name renamed into place. The publisher calls it just before it
// commits the manifest. Fails with `disk: <file>: <description>` or
// sign_document's error.
Status commit_signature(const std::filesystem::path& out_dir,
                        const platform::Ed25519PrivateKey& key, std::string_view document);

// The serial a run gives its manifest, after checking that it does not put
// an older release live over a newer one. `live` is the manifest in OUT_DIR
// now, `previous` the --previous one (what the release was built on; the
// live one when not given), `signing` whether the run signs.
//
// Refuses, with `bad_manifest` and both releases named: a live release newer
// than --previous (a higher serial; unsigned, a higher version as the
// launcher compares them), and an unsigned run over a signed live release,
// which launchers checking signatures would refuse. Answers nothing for an
// unsigned run, else one more than the serial of the release built on, 1
// when there is none.
Result<std::optional<std::uint64_t>> serial_for_run(const std::optional<Manifest>& live,
                                                    const std::optional<Manifest>& previous,
                                                    bool signing);

// Refuses, with `bad_manifest` and both versions named, a run whose
// `version` is older, as the launcher compares versions, than the live
// release in OUT_DIR or the --previous one, unless `allowed`
// (--allow-downgrade): going back must be asked for.
Status refuse_downgrade(const std::optional<Manifest>& live,
                        const std::optional<Manifest>& previous, std::string_view version,
                        bool allowed);

}  // namespace norwen::publish
