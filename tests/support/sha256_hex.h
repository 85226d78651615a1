// Content digests as the manifests write them, for tests that build releases
// and installs by hand.
#pragma once

#include <string>
#include <string_view>

namespace norwen::testing {

// The SHA-256 of `content`, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view content);

}  // namespace norwen::testing
