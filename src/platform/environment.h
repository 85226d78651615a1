// Process environment and the per-user data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norwen::platform {

// The variable's value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_utf8(const char* name);
// The variable's value when it is set, whatever its bytes; nothing otherwise.
std::optional<std::string> env_bytes(const char* name);

// The user's local application data folder: $XDG_DATA_HOME when it is an
// absolute path, otherwise $HOME/.local/share. Nothing when neither is usable.
std::optional<std::filesystem::path> local_data_dir();

}  // namespace norwen::platform
