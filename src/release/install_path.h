// The rule every manifest path passes before it reaches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norwen {

// Maps a manifest path to a relative path that can only name a place inside
// the install folder and outside its bookkeeping folder ".norwen", made of
// names that Windows stores as written (see windows_name_flaw); ".norwen" is
// kept out in any letter case and as the short names "NORWEN~1" and the like.
// Fails with `bad_manifest: invalid path "<quoted path>"`.
Result<std::filesystem::path> safe_relative_path(std::string_view manifest_path);

// The same rule without the mapping: succeeds exactly when safe_relative_path
// does, with the same error otherwise.
Status check_relative_path(std::string_view manifest_path);

// Why Windows would not store `name`, one name of a path, as written, or
// nothing when it would: a control character; one of < > " | ? *; a dot or a
// blank at the end (Windows drops them, so ".norwen." is ".norwen" and "..."
// the folder itself); a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1
// to LPT9, COM and LPT with a superscript 1 to 3), in any case and with any
// extension ("nul.txt"). The answer is a phrase that follows "cannot publish
// <path>: ".
std::optional<std::string_view> windows_name_flaw(std::string_view name);

// Whether two manifest paths that pass safe_relative_path name the same
// file: the same names in the same order, empty and "." segments aside
// ("bin//x64/./game" is "bin/x64/game"). Names compare byte for byte.
bool same_install_path(std::string_view a, std::string_view b);

// The manifest paths seen so far, by the file they name on the players'
// disk, which ignores letter case: "Data/A.pak" and "data/./a.pak" are one
// file. Holds views of the paths it is given.
class PathsByFile {
 public:
  // Takes a path that passes safe_relative_path. Fails, when an earlier one
  // names the same file in other letter case, with `bad_manifest: invalid
  // path "<path>": names the same file as "<earlier path>" on Windows`. The
  // same names spelt again ("data//a.pak" after "data/a.pak") pass: they are
  // one target to the update run too.
  Status add(std::string_view manifest_path);

 private:
  // One entry per file, by a hash of its names with ASCII letters folded,
  // in a table of positions: a release of a million files costs a few MiB
  // here, not a copy of every path.
  std::vector<std::string_view> paths_;  // the first path seen for each file
  std::vector<std::uint64_t> hashes_;    // of paths_
  std::vector<std::uint32_t> slots_;     // position in paths_ + 1; 0 is free
};

// The text in double quotes, escaped the way error texts quote paths:
// \" \\ \t \r \n \0, other non-printable characters as \u{hex}.
std::string quoted_literal(std::string_view text);

}  // namespace norwen
