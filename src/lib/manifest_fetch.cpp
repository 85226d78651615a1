#include "lib/manifest_fetch.h"

#include "lib/http_client.h"
#include "platform/http_status.h"

namespace norwen {
Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options) {
  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(options));
  // The status is tested before the body is read, so a failing answer is
  // told by its status even when its body would stall.
  auto response = client.get(address, http_success, options.manifest_body_limit);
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
  std::optional<Manifest> manifest = read_manifest_in_place(std::move(response->body));
  if (!manifest) return Error(ErrorCode::bad_manifest, "error decoding response body");
  NORWEN_TRY(validate_manifest(*manifest));
  return std::move(*manifest);
}

}  // namespace norwen
