// The files of a build folder, as the release will name them, or the reason
// the folder cannot be published as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_beneath.h"

namespace norwen::publish {

struct BuildFile {
  std::string path;              // manifest path: "/"-separated, relative to the build folder
  std::filesystem::path source;  // where to read it (through any symbolic link)
  std::uint64_t size = 0;        // as listed; hashing confirms it
  // Where the file lies with every link resolved, "/"-separated below the
  // listing's root, and which file it was: reading it again goes there
  // without following links and must find this same file.
  std::string real;
  platform::FileIdentity identity;
  // Its names on disk: more than one means it is also reachable elsewhere,
  // and the publisher says so.
  std::uint64_t links = 1;
};

struct BuildListing {
  std::filesystem::path root;              // the build folder, every link resolved
  std::vector<BuildFile> files;            // sorted by path, byte by byte
  std::vector<std::string> empty_folders;  // a release holds files only
};

// Lists every file below `root`, following symbolic links that stay inside
// it. Refuses, with `bad_manifest: cannot publish "<path>": <reason>`, a name
// that is not UTF-8, that Windows would not store as written (see
// windows_name_flaw), that ends in the launcher's temporary suffix
// ".norwen-part" or that the launcher's path rule rejects, two names in one
// folder that differ only in letter case (one file on the players' file
// system), a symbolic link that leaves the folder, leads nowhere or loops,
// and anything that is not a regular file or folder. Fails with
// `disk: <path>: <description>` when a folder cannot be read.
Result<BuildListing> list_build_folder(const std::filesystem::path& root);

// ASCII letters in lower case, the rest unchanged: the folding that case
// clashes are judged by.
std::string fold_case(std::string_view text);

}  // namespace norwen::publish
