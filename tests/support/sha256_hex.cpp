/*
 * Feeds the view to the platform's hasher in one update, embedded NULs included.
 */
#include "support/sha256_hex.h"

#include "platform/sha256.h"

namespace norwen::testing {

std::string sha256_hex(std::string_view content) {
  platform::Sha256 sha;
  sha.update(content.data(), content.size());
  return sha.finish();
}

}  // namespace norwen::testing
