/*
 * Works out the install folder and the manifest root, taking the environment override first and a
 * built-in default when there is none.
 */
#include "lib/launcher_environment.h"

#include "base/build_info.h"
#include "platform/environment.h"

namespace norwen {

Result<std::filesystem::path> install_dir() {
  if (auto value = platform::env_utf8(kInstallDirVariable)) return std::filesystem::path(*value);
  auto base = platform::local_data_dir();
  if (!base) return Error(ErrorCode::disk, "no local data dir");
  return *base / "Norwen" / "client";
}

std::string manifest_root() {
  std::string root;
  if (auto value = platform::env_utf8(kManifestRootVariable)) {
    root = std::move(*value);  // used as it is, spaces and all
  } else {
    root = std::string("https://") + build_info::kWebHost + "/launcher/";
  }
  // Overrides pass through here too: "root/x" becomes "root/x/", while "root/x/" stays as it is.
  if (!root.ends_with('/')) root.push_back('/');
  return root;
}

}  // namespace norwen
