// Ed25519 (RFC 8032) signatures over OpenSSL's EVP interface: the launcher
// verifies a release with a public key, the publisher makes keys and signs.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace norwen::platform {

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// What OpenSSL said went wrong, as one line of text.
struct CryptoError {
  std::string text;
};

// True when `signature` is `key`'s signature over exactly `message`. Any
// failure inside OpenSSL (a key that is no curve point included) answers
// false: a release that cannot be checked is not trusted.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature);

// Why `key` must not be trusted to verify anything, or nothing when it may:
// "not a canonical Ed25519 public key" when its y coordinate is not below
// the field's prime (another text names the same point), "a point of small
// order, for which anyone can make signatures" when it is one of the eight
// points of order 1, 2, 4 or 8 in any spelling (the identity among them
// verifies a fixed signature over every message). A key that is no curve
// point at all passes here and verifies nothing.
std::optional<std::string_view> ed25519_key_flaw(const Ed25519PublicKey& key);

// A private key, held by OpenSSL and freed with the object.
class Ed25519PrivateKey {
 public:
  // A new key from the system's random source. Fails with OpenSSL's reason.
  static Result<Ed25519PrivateKey, CryptoError> generate();
  // The key in a PEM text (PKCS #8, unencrypted, as to_pem writes it).
  // Fails when the text holds no private key, holds one of another kind, or
  // an encrypted one: nothing ever asks for a passphrase.
  static Result<Ed25519PrivateKey, CryptoError> from_pem(std::string_view pem);

  // PKCS #8 PEM, unencrypted. The caller keeps the text off shared places.
  Result<std::string, CryptoError> to_pem() const;
  Ed25519PublicKey public_key() const;
  Result<Ed25519Signature, CryptoError> sign(std::string_view message) const;

 private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* key) const;
  };
  explicit Ed25519PrivateKey(evp_pkey_st* key) : key_(key) {}
  std::unique_ptr<evp_pkey_st, KeyDeleter> key_;
};

}  // namespace norwen::platform
