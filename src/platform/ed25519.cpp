#include "platform/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <limits>

namespace norwen::platform {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// `what`, and the reason at the top of OpenSSL's error queue, which is then
// emptied so that a later call does not report this failure as its own.
CryptoError openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += " (";
    text += reason;
    text += ")";
  }
  return CryptoError{std::move(text)};
}

// Refuses every passphrase request, so that reading an encrypted key fails
// instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) {
  return -1;
}

// The y coordinates, little-endian and sign bit clear as keys spell them, of
// the eight points whose order divides 8 (the curve's torsion subgroup): y =
// 0 (the two points of order 4, x = +-sqrt(-1)), 1 (the identity), p - 1 (order
// 2) and the two shared by the four points of order 8. This is the list in
// Chalkias, Garillot and Nikolaenko, "Taming the many EdDSAs" (2020), and in
// libsodium's small-order check; it is also what [L]P gives for random curve
// points P, L being the prime order of the base point.
constexpr unsigned char kSmallOrderY[][32] = {
    {0x00},
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

// Whether y, the key without its sign bit, is at least p = 2^255 - 19: then
// y and y - p (which OpenSSL takes it for) are two spellings of one value.
bool y_not_below_prime(const Ed25519PublicKey& y) {
  if ((y[31] & 0x7f) != 0x7f || y[0] < 0xed) return false;
  return std::all_of(y.begin() + 1, y.begin() + 31, [](unsigned char b) { return b == 0xff; });
}

}  // namespace

std::optional<std::string_view> ed25519_key_flaw(const Ed25519PublicKey& key) {
  if (y_not_below_prime(key)) return "not a canonical Ed25519 public key";
  Ed25519PublicKey y = key;
  y[31] &= 0x7f;  // the sign of x: both signs of a small-order y are small-order too
  for (const auto& small : kSmallOrderY) {
    if (std::equal(y.begin(), y.end(), small)) {
      return "a point of small order, for which anyone can make signatures";
    }
  }
  return std::nullopt;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    const Ed25519Signature& signature) {
  const PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself, in one pass: no digest is named and
  // the message is given whole.
  const bool verified =
      pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return verified;
}

void Ed25519PrivateKey::KeyDeleter::operator()(evp_pkey_st* key) const {
  EVP_PKEY_free(key);
}

Result<Ed25519PrivateKey, CryptoError> Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return openssl_error("cannot make an Ed25519 key");
  return Ed25519PrivateKey(key);
}

Result<Ed25519PrivateKey, CryptoError> Ed25519PrivateKey::from_pem(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return CryptoError{"no PEM private key"};
  }
  const BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_error("cannot read the key");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  if (!key) return openssl_error("no unencrypted PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return CryptoError{"the key is not an Ed25519 key"};
  }
  return Ed25519PrivateKey(key.release());
}

Result<std::string, CryptoError> Ed25519PrivateKey::to_pem() const {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openssl_error("cannot write the key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  if (size <= 0 || data == nullptr) return openssl_error("cannot write the key");
  std::string pem(data, static_cast<std::size_t>(size));
  // The memory BIO's copy of the key is wiped before it is freed.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return pem;
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  Ed25519PublicKey out{};
  std::size_t size = out.size();
  // Cannot fail for an Ed25519 key with a buffer of its public size.
  (void)EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &size);
  return out;
}

Result<Ed25519Signature, CryptoError> Ed25519PrivateKey::sign(std::string_view message) const {
  const MdCtxPtr ctx(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t size = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    return openssl_error("cannot sign");
  }
  return signature;
}

}  // namespace norwen::platform
