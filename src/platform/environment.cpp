/*
 * Wraps getenv so that an unset variable comes back as nullopt, and picks the data folder from
 * values that passed the UTF-8 check.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace norwen::platform {

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> local_data_dir() {
  // A relative value such as "data" falls through to HOME; empty() is tested first because front()
  // needs a character.
  if (auto xdg = env_utf8("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = env_utf8("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace norwen::platform
