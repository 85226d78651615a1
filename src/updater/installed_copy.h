// Where the install already holds a pending file's content at another
// path: a release that moves or duplicates a file brings bytes the disk
// has. The local index says which content each installed file holds.
#pragma once

#include <filesystem>

#include "updater/update_plan.h"

namespace norwen {

// The plan's copy finder for `install_dir`: an entry of the local index
// with the pending file's digest and size, at a path the path rule takes
// and other than the file's target, whose file is still as the entry says
// (a regular file at its own name, of that size and whole-second write
// time, recorded before the index was written, as the verification scan
// trusts an entry). The index is read once, when the first file asks.
// Never fails: nothing found is nothing to copy.
CopyFinder installed_copy_finder(const std::filesystem::path& install_dir);

}  // namespace norwen
