/*
 * Turns bytes into a hexadecimal SHA-256 through OpenSSL. Every file digest ends in one loop that
 * reads into the hasher's buffer and feeds a new Sha256 until a read returns nothing. Read and
 * open errors come back as results, while OpenSSL failures are thrown.
 */
#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <new>
#include <stdexcept>

#include "platform/input_file.h"

namespace norwen::platform {
namespace {

[[noreturn]] void throw_openssl(const char* what) {
  const unsigned long code = ERR_get_error();
  char reason[256] = "unknown OpenSSL error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  // Empties this thread's error queue, so that a later failure is not reported with a leftover
  // reason.
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + ": " + reason);
}

// The provider's SHA-256, looked up once: initialising a context with
// EVP_sha256() looks it up by name each time, which costs more than hashing
// a small file. Kept for the life of the process.
const EVP_MD* sha256_method() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // A failed fetch is remembered as null, and each call then falls back to EVP_sha256().
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

void Sha256::CtxDeleter::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx_.get(), sha256_method(), nullptr) != 1) {
    throw_openssl("SHA-256 unavailable");
  }
}

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw_openssl("SHA-256 update failed");
}

std::string Sha256::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) throw_openssl("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: a byte of 0xa7 becomes "a7", and 32 bytes become 64 digits.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

Result<std::string, OsError> FileHasher::digest(const std::filesystem::path& path) {
  InputFile in;
  if (auto opened = in.open(path); !opened) return std::move(opened).error();
  return digest(in);
}

Result<std::string, OsError> FileHasher::digest(UniqueFd fd) {
  InputFile in(std::move(fd));
  return digest(in);
}

Result<std::string, OsError> FileHasher::digest(InputFile& in) {
  Sha256 digest;
  // The buffer outlives the call but the digest does not, so one hasher can take file after file
  // without mixing their contents.
  if (!buffer_) buffer_.reset(new unsigned char[kHashBufferSize]);
  for (;;) {
    const Result<std::size_t, OsError> got = in.read(buffer_.get(), kHashBufferSize);
    if (!got) return got.error();
    if (*got == 0) break;
    // Only the bytes just read are hashed; after a short read the rest of the buffer still holds
    // older data.
    digest.update(buffer_.get(), *got);
  }
  return digest.finish();
}

Result<std::string, OsError> sha256_file(const std::filesystem::path& path) {
  FileHasher hasher;
  return hasher.digest(path);
}

}  // namespace norwen::platform
