#include "updater/disk_room.h"

#include <limits>

#include "platform/free_space.h"

namespace norwen {
namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMargin = 1 << 20;
// An index entry: a path, a digest and two numbers, with room for long paths.
constexpr std::uint64_t kIndexEntryBytes = 256;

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
  // Sizes come from the publisher; an absurd one must not wrap to a small sum.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto add = [](std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; };
  std::uint64_t total = add(
      kMargin, manifest_files > kMax / kIndexEntryBytes ? kMax : kIndexEntryBytes * manifest_files);
  for (const ManifestFile& file : pending) {
    const std::uint64_t blocks = file.size / kBlock + (file.size % kBlock != 0 ? 1 : 0);
    total = add(total, blocks > kMax / kBlock ? kMax : blocks * kBlock);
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
