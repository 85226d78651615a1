#include "lib/launcher_environment.h"

#include "base/build_info.h"
#include "platform/ed25519.h"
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
  if (!root.ends_with('/')) root.push_back('/');
  return root;
}

Result<std::optional<ReleaseKey>> release_key() {
  std::string text = build_info::kReleaseKey;
  std::string_view source = "release key built in";
  if (auto value = platform::env_utf8(kReleaseKeyVariable)) {
    text = std::move(*value);
    source = kReleaseKeyVariable;
  }
  if (text.empty()) return std::optional<ReleaseKey>();
  std::optional<ReleaseKey> key = decode_release_key(text);
  if (!key) {
    return Error(ErrorCode::bad_manifest, std::string(source) + " is not 32 bytes of base64");
  }
  if (const auto flaw = platform::ed25519_key_flaw(*key)) {
    return Error(ErrorCode::bad_manifest, std::string(source) + " is " + std::string(*flaw));
  }
  return key;
}

LauncherSettings read_launcher_settings() {
  LauncherSettings settings;
  settings.install_dir = install_dir();
  settings.manifest_root = manifest_root();
  settings.release_key = release_key();
  return settings;
}

}  // namespace norwen
