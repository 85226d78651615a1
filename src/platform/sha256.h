// SHA-256 (FIPS 180-4) over OpenSSL, fed in pieces, and the whole-file digest
// that the verification scan uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace norwen::platform {
class InputFile;
}

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace norwen::platform {

// One running digest. Feed it with update() as data arrives and call finish()
// once. OpenSSL fails here only when it runs out of memory or has no SHA-256
// at all; that is thrown (std::bad_alloc or std::runtime_error). A caller
// that runs inside C code (a libcurl callback) or on a thread of its own
// must catch it there: nothing up the stack would.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits. The object is spent
  // afterwards; calling update() or finish() again is a logic error.
  std::string finish();

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> ctx_;
};

// The size of the buffer through which a file is hashed: small enough to stay
// in a core's own cache between the kernel's copy into it and the hash's
// read of it (1 MiB took a first scan of 1 GiB from 0.40 to 0.56 s on two
// cores).
inline constexpr std::size_t kHashBufferSize = 256 << 10;

// Hashes whole files through one buffer of kHashBufferSize bytes, allocated at
// the first use and reused for every later file, so that a walk over many
// small files does not map and fault in a fresh buffer for each. One hasher
// per thread: it is not safe to share.
class FileHasher {
 public:
  // The digest of the file's content, read until a read returns no bytes.
  // Other processes may read, write or delete the file meanwhile. Fails with
  // the system's error, without a context, when the file cannot be opened or
  // a read fails; reads are not retried. Throws as Sha256 does.
  Result<std::string, OsError> digest(const std::filesystem::path& path);
  // The same for the file open on `fd`, read from where it stands.
  Result<std::string, OsError> digest(UniqueFd fd);

 private:
  Result<std::string, OsError> digest(InputFile& in);
  // Not value-initialised: every byte hashed is one a read has just written.
  std::unique_ptr<unsigned char[]> buffer_;
};

// FileHasher::digest through a hasher of its own.
Result<std::string, OsError> sha256_file(const std::filesystem::path& path);

}  // namespace norwen::platform
