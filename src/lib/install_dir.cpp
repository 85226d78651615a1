/*
 * Picks the client's install folder from an environment override or the local data folder, without
 * checking that it exists.
 */
#include "lib/install_dir.h"

#include "platform/environment.h"

namespace norwen {

Result<std::filesystem::path> install_dir() {
  if (auto value = platform::env_utf8("NORWEN_INSTALL_DIR")) return std::filesystem::path(*value);
  auto base = platform::local_data_dir();
  if (!base) return Error(ErrorCode::disk, "no local data dir");
  return *base / "Norwen" / "client";
}

}  // namespace norwen
