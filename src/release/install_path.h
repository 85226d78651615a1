// The rule every manifest path passes before it reaches the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace norwen {

// Maps a manifest path to a relative path that can only name a place inside
// the install folder and outside its bookkeeping folder ".norwen". Fails with
// `bad_manifest: invalid path "<quoted path>"`.
Result<std::filesystem::path> safe_relative_path(std::string_view manifest_path);

// The same rule without the mapping: succeeds exactly when safe_relative_path
// does, with the same error otherwise.
Status check_relative_path(std::string_view manifest_path);

// Whether two manifest paths that pass safe_relative_path name the same
// file: the same names in the same order, empty and "." segments aside
// ("bin//x64/./game" is "bin/x64/game"). Names compare byte for byte.
bool same_install_path(std::string_view a, std::string_view b);

// The text in double quotes, escaped the way error texts quote paths:
// \" \\ \t \r \n \0, other non-printable characters as \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace norwen
