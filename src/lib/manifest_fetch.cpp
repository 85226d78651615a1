#include "lib/manifest_fetch.h"

#include <chrono>
#include <utility>
#include <vector>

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

constexpr int kNotModified = 304;

bool failed_in_body(const platform::HttpFailure& error) {
  return error.phase == platform::HttpPhase::body || error.phase == platform::HttpPhase::decode;
}

// The manifest request, with `headers`, asking for the validators.
platform::HttpRequest manifest_request(const std::string& address,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  return {
      .url = address, .headers = std::move(headers), .response_headers = {"ETag", "Last-Modified"}};
}

ManifestValidators validators_of(const HttpResponse& response) {
  ManifestValidators validators;
  if (auto etag = response.head.header("ETag")) validators.etag.emplace(*etag);
  if (auto modified = response.head.header("Last-Modified"))
    validators.last_modified.emplace(*modified);
  return validators;
}

// The text of the signature file of the manifest at `address`.
Result<std::string> fetch_signature(const HttpClient& client, const std::string& address) {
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
  return std::move(response->body);
}

// Takes `bytes` (followed by `readable` bytes of room, see
// read_manifest_padded) as the manifest, as a check does whether they came
// fresh or kept: signed bytes are trusted before any of them is read as a
// manifest.
Result<Manifest> accept_bytes(std::string_view bytes, std::size_t readable,
                              const std::optional<std::string>& signature,
                              const std::optional<ReleaseKey>& key) {
  if (key) {
    NORWEN_TRY(verify_manifest_signature(platform::ed25519_verify, *key, bytes,
                                         signature ? std::string_view(*signature) : ""));
  }
  std::optional<Manifest> manifest =
      read_manifest_padded(bytes, readable, platform::prefer_huge_pages);
  if (!manifest) return Error(ErrorCode::bad_manifest, "error decoding response body");
  NORWEN_TRY(validate_manifest(*manifest));
  if (key) {
    NORWEN_TRY(signed_serial(*manifest));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    NORWEN_TRY(refuse_expired(*manifest, std::chrono::floor<std::chrono::seconds>(now).count()));
  }
  return std::move(*manifest);
}

// A manifest fetched in full, with what the check keeps of it.
struct Fresh {
  Manifest manifest;
  std::string bytes;
  std::optional<std::string> signature;
  ManifestValidators validators;
};

// The manifest in `response`, the answer to a request for `address`.
Result<Fresh> take_response(const HttpClient& client, const std::string& address,
                            const std::optional<ReleaseKey>& key,
                            platform::HttpResult<HttpResponse> response) {
  if (!response) {
    return Error(failed_in_body(response.error()) ? ErrorCode::bad_manifest : ErrorCode::network,
                 response.error().description);
  }
  if (!platform::http_success(response->status)) {
    return Error(ErrorCode::network,
                 "HTTP " + platform::http_status_text(response->status) + " for manifest");
  }
  std::optional<std::string> signature;
  if (key) {
    NORWEN_ASSIGN_OR_RETURN(signature, fetch_signature(client, address));
  }
  const std::string& body = response->body;
  NORWEN_ASSIGN_OR_RETURN(Manifest manifest, accept_bytes(body, body.capacity(), signature, key));
  return Fresh{std::move(manifest), std::move(response->body), std::move(signature),
               validators_of(*response)};
}

// The manifest at `address`, asked for without conditions. The status is
// tested before the body is read, so a failing answer is told by its status
// even when its body would stall.
Result<Fresh> fetch_in_full(const HttpClient& client, const std::string& address,
                            const EngineOptions& options, const std::optional<ReleaseKey>& key) {
  auto response = client.get(manifest_request(address, {}), platform::http_success,
                             options.manifest_body_limit);
  if (response && response->status == kNotModified) {
    response = client.get(manifest_request(address, {{"Cache-Control", "no-cache"}}),
                          platform::http_success, options.manifest_body_limit);
  }
  return take_response(client, address, key, std::move(response));
}

// The fetched manifest, its bytes and signature staged to be kept.
Result<FetchedManifest> keep_fresh(Result<Fresh> fresh, const std::string& address,
                                   const std::filesystem::path& install_dir) {
  if (!fresh) return std::move(fresh).error();
  KeptManifestChange keep = KeptManifestChange::replace(
      install_dir, address, std::move(fresh->validators), fresh->bytes,
      fresh->signature ? std::optional<std::string_view>(*fresh->signature) : std::nullopt);
  return FetchedManifest{std::move(fresh->manifest), std::move(keep)};
}

// The conditions under which the server may answer 304 for the kept copy.
std::vector<std::pair<std::string, std::string>> conditions(const ManifestValidators& kept) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (kept.etag) headers.emplace_back("If-None-Match", *kept.etag);
  if (kept.last_modified) headers.emplace_back("If-Modified-Since", *kept.last_modified);
  return headers;
}

}  // namespace

Result<Manifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                const std::optional<ReleaseKey>& key, const Clock& clock) {
  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(options, clock));
  NORWEN_ASSIGN_OR_RETURN(Fresh fresh, fetch_in_full(client, address, options, key));
  return std::move(fresh.manifest);
}

Result<FetchedManifest> fetch_manifest(const std::string& address, const EngineOptions& options,
                                       const std::optional<ReleaseKey>& key,
                                       const std::filesystem::path& install_dir,
                                       const Clock& clock) {
  NORWEN_ASSIGN_OR_RETURN(HttpClient client, metadata_client(options, clock));
  // Only a copy from this address, with something to ask about and the
  // signature a key needs, is asked about.
  const std::optional<KeptManifestRecord> kept = read_kept_record(install_dir);
  const bool ask = kept && kept->address == address && !kept->validators.empty() &&
                   (!key || kept->signature_sha256);
  if (ask) {
    auto response = client.get(manifest_request(address, conditions(kept->validators)),
                               platform::http_success, options.manifest_body_limit);
    if (!response || response->status != kNotModified) {
      return keep_fresh(take_response(client, address, key, std::move(response)), address,
                        install_dir);
    }
    // Not modified: the kept copy is taken as a fresh one would be. One
    // that does not pass is no answer, and the manifest is fetched in full.
    if (std::optional<KeptManifest> copy =
            read_kept_manifest(install_dir, *kept, key.has_value())) {
      const platform::FileText& bytes = copy->bytes;
      if (Result<Manifest> manifest =
              accept_bytes(bytes.view(), bytes.capacity, copy->signature, key)) {
        // A 304 may carry newer validators; they replace those kept.
        KeptManifestRecord revalidated = *kept;
        const ManifestValidators carried = validators_of(*response);
        if (carried.etag) revalidated.validators.etag = carried.etag;
        if (carried.last_modified) revalidated.validators.last_modified = carried.last_modified;
        KeptManifestChange keep = revalidated == *kept
                                      ? KeptManifestChange()
                                      : KeptManifestChange::revalidate(install_dir, revalidated);
        return FetchedManifest{std::move(manifest).value(), std::move(keep)};
      }
    }
  }
  return keep_fresh(fetch_in_full(client, address, options, key), address, install_dir);
}

}  // namespace norwen
