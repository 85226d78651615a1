#include "platform/zstd_patch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "platform/file_beneath.h"
#include "platform/mapped_file.h"
#include "platform/scratch_folder.h"
#include "support/test_support.h"

namespace norwen::platform {
namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string make_patch(std::string_view base, std::string_view target, int level = 3) {
  ZstdPatchCompressor compressor(level, base, target.size());
  std::string out;
  const ZstdSink sink = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  EXPECT_TRUE(compressor.compress(target, sink));
  return out;
}

struct Applied {
  std::string bytes;  // the whole output buffer
  std::uint64_t decoded = 0;
  std::string error;  // the first failure, decode or finish; empty: none
};

Applied apply(std::string_view base, std::string_view patch, std::size_t out_size,
              std::size_t piece = 4096) {
  Applied a;
  a.bytes.assign(out_size, '\0');
  ZstdPatchDecoder decoder(base, std::span<char>(a.bytes.data(), a.bytes.size()));
  for (std::size_t i = 0; i < patch.size() && a.error.empty(); i += piece) {
    if (auto r = decoder.decode(patch.substr(i, piece)); !r) a.error = r.error().text;
  }
  if (a.error.empty()) {
    if (auto r = decoder.finish(); !r) a.error = r.error().text;
  }
  a.decoded = decoder.decoded();
  return a;
}

// An old content and a new one made of it: parts moved, an edit, an insert.
struct Versions {
  std::string base = random_bytes(3 << 20, 1);
  std::string target;
  Versions() {
    target = base.substr(1 << 20) + random_bytes(5000, 2) + base.substr(0, 1 << 20);
    target.replace(100'000, 300, random_bytes(300, 3));
  }
};

TEST(ZstdPatch, MakesTheTargetFromTheBaseInFewBytes) {
  const Versions v;
  const std::string patch = make_patch(v.base, v.target);
  // Random data: only the base makes it small.
  EXPECT_LT(patch.size(), 20'000u);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, patch.size()}) {
    SCOPED_TRACE(piece);
    const Applied a = apply(v.base, patch, v.target.size(), piece);
    EXPECT_EQ(a.error, "");
    EXPECT_TRUE(a.bytes == v.target);
  }
}

TEST(ZstdPatch, BoundedByTheTargetsSize) {
  const Versions v;
  const std::string patch = make_patch(v.base, v.target);
  const std::size_t size = v.target.size();
  const struct Case {
    const char* name;
    std::string patch;
    std::size_t out_size;
    std::string base;
    std::string error;
  } cases[] = {
      {"a patch that decodes past the size", patch, size - 1, v.base,
       "decodes past " + std::to_string(size - 1) + " bytes"},
      {"a truncated patch", patch.substr(0, patch.size() - 10), size, v.base, "truncated"},
      {"a frame after the frame", patch + patch, size, v.base, "more than one frame"},
      {"no zstd at all", std::string(500, 'x'), size, v.base, "Unknown frame descriptor"},
      {"an empty patch", "", size, v.base, "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guard bytes past the buffer would show a write beyond it; ASan sees
    // any read or write past the string.
    const Applied a = apply(c.base, c.patch, c.out_size);
    EXPECT_EQ(a.error, c.error);
    EXPECT_LE(a.decoded, c.out_size);
  }
}

// A wrong base decodes to other bytes (the frame has no checksum; the
// whole-file check is what refuses them) and never reads outside it.
TEST(ZstdPatch, AWrongBaseMakesOtherBytes) {
  const Versions v;
  const std::string patch = make_patch(v.base, v.target);
  for (const std::string& base :
       {random_bytes(v.base.size(), 9), v.base.substr(0, 1 << 20), std::string()}) {
    const Applied a = apply(base, patch, v.target.size());
    EXPECT_TRUE(!a.error.empty() || a.bytes != v.target);
  }
}

TEST(ZstdPatch, WindowCoversTheLargerContent) {
  EXPECT_EQ(zstd_patch_window_log(0, 0), 10);
  EXPECT_EQ(zstd_patch_window_log(1000, 10), 10);
  EXPECT_EQ(zstd_patch_window_log(296'909'656, 279'452'424), 29);
  EXPECT_EQ(zstd_patch_window_log(1, std::uint64_t{1} << 30), 31);
  EXPECT_EQ(zstd_patch_window_log(std::uint64_t{1} << 31, 1), 0);
}

// `content` written at `path` and mapped, as an installed base is.
std::optional<MappedFile> map_new_file(const std::filesystem::path& path,
                                       std::string_view content) {
  testing::write_file(path, content);
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  auto mapped = MappedFile::map(opened->fd, content.size());
  if (!mapped) return std::nullopt;
  return std::move(*mapped);
}

// Through the mappings an update uses: the base mapped read-only, the
// output a mapped file of the target's size.
TEST(ZstdPatch, AppliesBetweenMappedFiles) {
  const Versions v;
  const std::string patch = make_patch(v.base, v.target);
  const testing::TempDir dir;
  const std::optional<MappedFile> base = map_new_file(dir.path() / "base", v.base);
  ASSERT_TRUE(base);
  auto temps = ScratchFolder::open(dir.path(), "tmp");
  ASSERT_TRUE(temps);
  auto out_fd = temps->create("out");
  ASSERT_TRUE(out_fd);
  auto out = MappedOutput::create(*out_fd, v.target.size());
  ASSERT_TRUE(out);
  ZstdPatchDecoder decoder(base->bytes(), out->bytes());
  ASSERT_TRUE(decoder.decode(patch));
  ASSERT_TRUE(decoder.finish());
  // Pages let go of read back as written.
  out->release(0, v.target.size());
  base->release(0, v.base.size());
  EXPECT_TRUE(std::string_view(out->bytes().data(), out->bytes().size()) == v.target);
  out->unmap();
  EXPECT_TRUE(testing::read_file(dir.path() / "tmp" / "out") == v.target);
  EXPECT_FALSE(MappedOutput::create(*out_fd, 0));
}

// Another program truncates the base while it is mapped: the decode fails,
// the process goes on, and the spent decoder stays failed.
TEST(ZstdPatch, ABaseTruncatedUnderItsMappingFailsTheDecode) {
  const Versions v;
  const std::string patch = make_patch(v.base, v.target);
  const testing::TempDir dir;
  const std::optional<MappedFile> base = map_new_file(dir.path() / "base", v.base);
  ASSERT_TRUE(base);
  std::string out(v.target.size(), '\0');
  ZstdPatchDecoder decoder(base->bytes(), std::span<char>(out.data(), out.size()));
  std::filesystem::resize_file(dir.path() / "base", 0);
  const auto decoded = decoder.decode(patch);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "the base changed while it was read");
  EXPECT_TRUE(decoder.base_changed());
  EXPECT_EQ(decoder.decode(patch).error().text, "the base changed while it was read");
  EXPECT_EQ(decoder.finish().error().text, "truncated");
  EXPECT_LT(decoder.decoded(), v.target.size());
}

}  // namespace
}  // namespace norwen::platform
