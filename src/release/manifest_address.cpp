#include "release/manifest_address.h"

#include "release/release_layout.h"

namespace norwen {
namespace {

Error address_error(url::Failure failure) {
  return Error(ErrorCode::bad_manifest, url::describe(failure));
}

}  // namespace

Result<std::string> manifest_address(std::string_view manifest_root) {
  auto root = url::Url::parse(manifest_root);
  if (!root) return address_error(root.error());
  auto address = url::Url::parse(kManifestPath, &*root);
  if (!address) return address_error(address.error());
  return address->href();
}

Result<url::Url> download_base(std::string_view files_base, std::string_view manifest_address) {
  auto manifest = url::Url::parse(manifest_address);
  if (!manifest) return address_error(manifest.error());
  auto base = url::Url::parse(files_base, &*manifest);
  if (!base) return address_error(base.error());
  return std::move(*base);
}

Result<std::string> file_address(const url::Url& download_base, std::string_view sha256) {
  auto address = url::Url::parse(object_path(sha256), &download_base);
  if (!address) return address_error(address.error());
  return address->href();
}

}  // namespace norwen
