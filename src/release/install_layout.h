// What the launcher keeps in an install folder besides the game's files, as
// the launcher writes it and the publisher keeps release paths away from it:
// the bookkeeping folder ".norwen" with the local index, the temporaries of
// downloads in progress and room for what later versions keep there, and
// the ".norwen-part" suffix that marks a temporary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace norwen {

// The bookkeeping folder, directly in the install folder. No release path
// leads into it, in any letter case (install_path.h).
inline constexpr std::string_view kBookkeepingFolder = ".norwen";

// Inside the bookkeeping folder: the local index and the name it is written
// under before its rename.
inline constexpr std::string_view kIndexFile = "index.json";
inline constexpr std::string_view kIndexTempFile = "index.json.tmp";
// The temporaries of the downloads of a run; a run begins by clearing it.
inline constexpr std::string_view kTemporaryFolder = "tmp";
// The manifest the last check accepted, kept so that the next one can ask
// whether it changed (updater/kept_manifest.h): its bytes, its signature
// file, the record of validators and digests that binds them, and the names
// each is written under before it is put in place.
inline constexpr std::string_view kKeptManifestFile = "manifest.json";
inline constexpr std::string_view kKeptSignatureFile = "manifest.json.sig";
inline constexpr std::string_view kKeptRecordFile = "manifest-validators.json";
inline constexpr std::string_view kKeptManifestTempFile = "manifest.json.tmp";
inline constexpr std::string_view kKeptSignatureTempFile = "manifest.json.sig.tmp";
inline constexpr std::string_view kKeptRecordTempFile = "manifest-validators.json.tmp";
// Kept for later: partial downloads kept to be resumed.
inline constexpr std::string_view kPartialFolder = "partial";

// The suffix of every temporary a download writes.
inline constexpr std::string_view kPartSuffix = ".norwen-part";

// Whether `segment`, one name of a path, names the bookkeeping folder: any
// letter case, since install folders may lie on file systems that ignore it.
bool is_bookkeeping_name(std::string_view segment);

// Whether `path` (a release path or a single name) ends in kPartSuffix, in
// any letter case: the name of a temporary, which a release must not use.
bool has_part_suffix(std::string_view path);

// The name of download number `n`'s temporary in the temporary folder,
// "<n>.norwen-part": short, so that it fits however long the target's name.
std::string temporary_name(std::uint64_t n);

std::filesystem::path bookkeeping_path(const std::filesystem::path& install_dir);
std::filesystem::path index_path(const std::filesystem::path& install_dir);
std::filesystem::path index_temp_path(const std::filesystem::path& install_dir);
std::filesystem::path temporary_folder_path(const std::filesystem::path& install_dir);

}  // namespace norwen
