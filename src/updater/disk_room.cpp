#include "updater/disk_room.h"

#include <algorithm>
#include <limits>

#include "base/saturating_add.h"
#include "platform/free_space.h"
#include "updater/partial_store.h"

namespace norwen {
namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMargin = 1 << 20;
// An index entry: a path, a digest and two numbers, with room for long paths.
constexpr std::uint64_t kIndexEntryBytes = 256;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A file's size in whole blocks; sizes come from the publisher, and an
// absurd one must not wrap round to a small figure.
std::uint64_t in_blocks(std::uint64_t size) {
  const std::uint64_t blocks = size / kBlock + (size % kBlock != 0 ? 1 : 0);
  return blocks > kMax / kBlock ? kMax : blocks * kBlock;
}

// The new index and the margin.
std::uint64_t fixed_bytes(std::size_t manifest_files) {
  return saturating_add(
      kMargin, manifest_files > kMax / kIndexEntryBytes ? kMax : kIndexEntryBytes * manifest_files);
}

std::uint64_t rest(std::uint64_t size, std::uint64_t held) {
  return size - std::min(size, held);
}

// `value` / `unit` with `decimals` decimals, halves rounded up, as the page's
// toFixed does on the quotient.
std::string fixed(std::uint64_t value, std::uint64_t unit, int decimals) {
  std::uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const std::uint64_t whole = value / unit;
  const std::uint64_t rest = value % unit;
  // rest * scale fits: units are at most 2^30 and scale at most 100.
  std::uint64_t fraction = rest * scale / unit;
  const std::uint64_t left = rest * scale % unit;
  std::uint64_t integral = whole;
  if (left * 2 >= unit && ++fraction == scale) {
    fraction = 0;
    ++integral;
  }
  std::string text = std::to_string(integral);
  if (decimals > 0) {
    std::string digits = std::to_string(fraction);
    text += "." + std::string(static_cast<std::size_t>(decimals) - digits.size(), '0') + digits;
  }
  return text;
}

}  // namespace

std::string page_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
  if (bytes >= GB) return fixed(bytes, GB, 2) + " GB";
  if (bytes >= MB) return fixed(bytes, MB, 1) + " MB";
  if (bytes >= KB) return fixed(bytes, KB, 0) + " KB";
  return std::to_string(bytes) + " B";
}

std::uint64_t bytes_to_write(const std::vector<ManifestFile>& pending, std::size_t manifest_files) {
  std::uint64_t total = fixed_bytes(manifest_files);
  for (const ManifestFile& file : pending) total = saturating_add(total, in_blocks(file.size));
  return total;
}

std::uint64_t route_bytes_to_write(const PlannedFile& planned, const HeldPartials& held) {
  const std::uint64_t file = in_blocks(planned.file.size);
  if (std::holds_alternative<WholeObject>(planned.step)) return rest(file, held.whole);
  if (const auto* compressed = std::get_if<CompressedObject>(&planned.step)) {
    if (compressed->size < kMinPartialBytes) return file;
    return saturating_add(file, rest(compressed->size, held.compressed));
  }
  if (std::holds_alternative<ChunksFromInstalled>(planned.step)) return rest(file, held.build);
  if (const auto* patched = std::get_if<PatchFromInstalled>(&planned.step)) {
    return saturating_add(file, rest(patched->patch.size, held.patch));
  }
  // A pack member or a copy: a temporary of the file, made new.
  return file;
}

std::uint64_t plan_bytes_to_write(const UpdatePlan& plan, std::size_t manifest_files,
                                  std::span<const HeldPartials> held) {
  std::uint64_t total = fixed_bytes(manifest_files);
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    total = saturating_add(
        total, route_bytes_to_write(plan.files[i], i < held.size() ? held[i] : HeldPartials{}));
  }
  return total;
}

Status check_room(const std::filesystem::path& folder, std::uint64_t needed,
                  std::optional<std::uint64_t> available) {
  if (!available) {
    auto free = platform::free_space(folder);
    if (!free) return {};
    available = *free;
  }
  if (*available >= needed) return {};
  return Error(ErrorCode::disk, "not enough free space: " + page_size_text(needed) + " needed, " +
                                    page_size_text(*available) + " available");
}

}  // namespace norwen
