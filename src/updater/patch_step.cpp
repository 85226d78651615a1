/*
 * Picks the patch that turns an installed file into the one the manifest wants. The patches are
 * grouped by target digest, the finder tells which content is installed, and the patch whose base
 * has that digest becomes the step. Digests are put in lower case on both sides before they are
 * compared. The step also carries the identity and size seen here, which PatchApply::start()
 * checks again before it applies anything.
 */
#include "updater/patch_step.h"

#include "base/ascii.h"
#include "platform/file_status.h"
#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "updater/local_index.h"
#include "updater/verify_scan.h"

namespace norwen {
namespace {

constexpr std::size_t kReadSize = 1 << 20;

}  // namespace

ContentFinder installed_content_finder(const std::filesystem::path& install_dir) {
  // Read once, when the first file asks: a plan without patches never
  // reads it.
  auto index = std::make_shared<std::optional<ScanIndex>>();
  // Copies of the finder share one index through the pointer. It is filled without a lock, so
  // calls must not overlap.
  return [install_dir, index](
             const ManifestFile& file,
             const std::filesystem::path& relative) -> std::optional<InstalledContent> {
    try {
      auto opened = platform::open_regular_file(install_dir / relative);
      if (!opened) return std::nullopt;
      InstalledContent content{{}, opened->identity, opened->size};
      if (!*index) *index = read_scan_index(install_dir);
      const IndexEntry* cached = (*index)->index.find(file.path);
      const auto status = platform::descriptor_status(opened->fd.get());
      // The time must lie strictly before the index's own: with an index written at 100, an entry
      // at 99 is used, but one at 100 could have changed again within that tick and is hashed.
      if (cached != nullptr && status && cached->size == opened->size &&
          cached->mtime == index_mtime(status->mtime) && cached->mtime < (*index)->written) {
        content.sha256 = to_lower_ascii(std::string(cached->sha256));
        return content;
      }
      const platform::PositionedFile in(std::move(opened->fd));
      platform::Sha256 digest;
      std::vector<char> buffer(kReadSize);
      std::uint64_t at = 0;
      for (;;) {
        auto got = in.read_at(at, buffer);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        digest.update(buffer.data(), *got);
        at += *got;
      }
      // The file grew or shrank while it was read, so the digest would not belong to the recorded
      // size.
      if (at != content.size) return std::nullopt;
      content.sha256 = digest.finish();
      return content;
    } catch (...) {
      // A file that cannot be hashed holds nothing to patch from.
      return std::nullopt;
    }
  };
}

PatchesByTarget::PatchesByTarget(const Manifest& manifest) {
  for (const FilePatch& patch : manifest.patches) {
    // Points into the manifest, which must outlive this object with its patches unmoved.
    by_target_[to_lower_ascii(patch.target)].push_back(&patch);
  }
}

std::span<const FilePatch* const> PatchesByTarget::to(std::string_view sha256) const {
  if (by_target_.empty()) return {};
  const auto it = by_target_.find(to_lower_ascii(std::string(sha256)));
  if (it == by_target_.end()) return {};
  return it->second;
}

std::optional<PatchFromInstalled> installed_patch(const PatchesByTarget& patches,
                                                  const ManifestFile& file,
                                                  const std::filesystem::path& relative,
                                                  const ContentFinder& find) {
  const std::span<const FilePatch* const> candidates = patches.to(file.sha256);
  // Asked before `find`, which may have to hash the whole installed file.
  if (candidates.empty() || !find) return std::nullopt;
  const std::optional<InstalledContent> installed = find(file, relative);
  if (!installed) return std::nullopt;
  for (const FilePatch* patch : candidates) {
    // The first match in manifest order wins. With patches from A and from B, an installed B skips
    // the first and takes the second.
    if (to_lower_ascii(patch->base) != installed->sha256) continue;
    PatchFromInstalled step;
    step.patch = *patch;
    step.source = installed->identity;
    step.source_size = installed->size;
    return step;
  }
  return std::nullopt;
}

}  // namespace norwen
