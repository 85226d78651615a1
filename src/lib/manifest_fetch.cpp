#include "lib/manifest_fetch.h"

#include <chrono>

#include "lib/http_client.h"
#include "platform/ed25519.h"
#include "platform/http_status.h"
#include "platform/memory.h"
#include "release/serial.h"

namespace norwen {
namespace {

// A signature file holds 88 characters; anything much longer is no
// signature, and is not read on.
constexpr std::size_t kSignatureBodyLimit = 4096;

bool failed_in_body(const platform::HttpFailure& error) {
  return error.phase == platform::HttpPhase::body || error.phase == platform::HttpPhase::decode;
}

// The signature of the manifest at `address`, checked against `manifest_bytes`.
Status check_signature(const HttpClient& client, const std::string& address,
                       std::string_view manifest_bytes, const ReleaseKey& key) {
  auto response =
      client.get(signature_address(address), platform::http_success, kSignatureBodyLimit);
  if (!response) {
    if (failed_in_body(response.error())) {
      return Error(ErrorCode::bad_manifest, "manifest signature: " + response.error().description);
    }
    return Error(ErrorCode::network, response.error().description);
  }
  if (!platform::http_success(response->status)) {
    return Error(ErrorCode::bad_manifest, "manifest signature missing (HTTP " +
                                              platform::http_status_text(response->status) + ")");
  }
  return verify_manifest_signature(platform::ed25519_verify, key, manifest_bytes, response->body);
}

}  // namespace

Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                const std::optional<ReleaseKey>& key) {
  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(options));
  // The status is tested before the body is read, so a failing answer is
  // told by its status even when its body would stall.
  auto response = client.get(address, platform::http_success, options.manifest_body_limit);
  if (!response) {
    return Error(failed_in_body(response.error()) ? ErrorCode::bad_manifest : ErrorCode::network,
                 response.error().description);
  }
  if (!platform::http_success(response->status)) {
    return Error(ErrorCode::network,
                 "HTTP " + platform::http_status_text(response->status) + " for manifest");
  }
  // Signed bytes are trusted before any of them is read as a manifest.
  if (key) NORWEN_TRY(check_signature(client, address, response->body, *key));
  std::optional<Manifest> manifest =
      read_manifest_in_place(std::move(response->body), platform::prefer_huge_pages);
  if (!manifest) return Error(ErrorCode::bad_manifest, "error decoding response body");
  NORWEN_TRY(validate_manifest(*manifest));
  if (key) {
    NORWEN_TRY(signed_serial(*manifest));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    NORWEN_TRY(refuse_expired(*manifest, std::chrono::floor<std::chrono::seconds>(now).count()));
  }
  return std::move(*manifest);
}

}  // namespace norwen
