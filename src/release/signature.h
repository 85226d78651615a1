// A release's signature: the file beside the manifest that holds the base64
// of the publisher's Ed25519 signature over the manifest's exact bytes, and
// the public key the launcher checks it with. Written by the publisher and
// read by the launcher through these functions only.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norwen {

// An Ed25519 (RFC 8032) public key and signature, as raw bytes.
using ReleaseKey = std::array<unsigned char, 32>;
using ReleaseSignature = std::array<unsigned char, 64>;

// True when `signature` is `key`'s Ed25519 signature over exactly `message`,
// false when it is not or cannot be checked. The format does no cryptography
// of its own: the caller hands in the system's (platform::ed25519_verify).
using SignatureVerifier = bool (*)(const ReleaseKey& key, std::string_view message,
                                   const ReleaseSignature& signature);

// The signature's name beside the manifest, and its address: the manifest's
// with this appended.
inline constexpr std::string_view kSignatureSuffix = ".sig";
std::string signature_address(std::string_view manifest_address);

// The key as the publisher prints it and the launcher is given it: the
// base64 (RFC 4648, padded) of its 32 raw bytes. Decoding skips blanks and
// line breaks around the text and answers nothing for anything else than
// exactly 32 bytes in canonical base64.
std::string encode_release_key(const ReleaseKey& key);
std::optional<ReleaseKey> decode_release_key(std::string_view text);

// The signature file's content: the base64 of the 64 signature bytes, no
// line break. Decoding follows the key's rule, for 64 bytes.
std::string encode_signature(const ReleaseSignature& signature);
std::optional<ReleaseSignature> decode_signature(std::string_view text);

// Checks a signature file's text against the manifest bytes as received,
// with `verify`. Fails with "bad_manifest: manifest signature is not 64
// bytes of base64" or "bad_manifest: manifest signature does not verify with
// the release key".
Status verify_manifest_signature(SignatureVerifier verify, const ReleaseKey& key,
                                 std::string_view manifest_bytes, std::string_view signature_text);

}  // namespace norwen
