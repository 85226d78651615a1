#include "lib/manifest_fetch.h"

#include <algorithm>
#include <cctype>

#include "lib/http_client.h"
#include "platform/http_status.h"
#include "updater/install_path.h"

namespace norwen {
namespace {

bool is_sha256_text(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options) {
  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(options));
  // The status is tested before the body is read, so a failing answer is
  // told by its status even when its body would stall.
  auto response = client.get(address, http_success);
  if (!response) {
    const platform::HttpPhase phase = response.error().phase;
    const bool reading_body =
        phase == platform::HttpPhase::body || phase == platform::HttpPhase::decode;
    return Error(reading_body ? ErrorCode::bad_manifest : ErrorCode::network,
                 response.error().description);
  }
  if (!http_success(response->status)) {
    return Error(ErrorCode::network,
                 "HTTP " + platform::http_status_text(response->status) + " for manifest");
  }
  std::optional<Manifest> manifest = read_manifest(response->body);
  if (!manifest) return Error(ErrorCode::bad_manifest, "error decoding response body");
  NORWEN_TRY(validate_manifest(*manifest));
  return std::move(*manifest);
}

Status validate_manifest(const Manifest& manifest) {
  if (manifest.format != 1) {
    return Error(ErrorCode::launcher_outdated,
                 "manifest format " + std::to_string(manifest.format));
  }
  NORWEN_TRY(safe_relative_path(manifest.launch));
  for (const ManifestFile& file : manifest.files) {
    NORWEN_TRY(safe_relative_path(file.path));
    if (!is_sha256_text(file.sha256)) {
      return Error(ErrorCode::bad_manifest, "invalid sha256 for " + file.path);
    }
  }
  for (const std::string& path : manifest.del) NORWEN_TRY(safe_relative_path(path));
  return {};
}

}  // namespace norwen
