/*
 * Builds object paths by putting a digest in a folder named by its first two characters; neither
 * its length nor its digits are checked.
 */
#include "release/release_layout.h"

#include "base/ascii.h"

namespace norwen {

std::string object_path(std::string_view sha256) {
  // 67 characters for a valid digest.
  std::string path;
  path.reserve(sha256.size() + 3);
  path.append(sha256.substr(0, 2));
  path.push_back('/');
  path.append(sha256);
  return to_lower_ascii(std::move(path));
}

std::string zstd_object_path(std::string_view sha256) {
  return object_path(sha256).append(kZstdSuffix);
}

}  // namespace norwen
