// The plan of an update run, as a table: which way each pending file's
// bytes come, in which order, and how many bytes travel. No network, and
// no disk: the installed files are what a stand-in finder says.
#include "updater/update_plan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "release/chunk_list.h"
#include "support/sha256_hex.h"

namespace norwen {
namespace {

const ChunkerParams kParams{4096, 16384, 65536};

std::string to_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

ChunkRef chunk(char fill, std::uint64_t size) {
  return ChunkRef{*parse_digest_hex(testing::sha256_hex(std::string(8, fill))), size};
}

// Chunk lists of one list, for the manifest's first file.
auto first_file_chunks(const std::vector<ChunkRef>& chunks) {
  ChunkLists::Builder lists;
  lists.begin(0);
  for (const ChunkRef& ref : chunks) lists.add(ref);
  lists.end();
  return lists.finish();
}

struct Case {
  const char* name;
  std::vector<ManifestFile> pending;
  // Per path: what the finder says the installed file holds (reused offsets
  // per chunk, kMissing where it holds none); no entry: no installed file.
  std::map<std::string, std::vector<std::uint64_t>> installed;
  bool chunker_known = true;
  // Expected, in plan order: path, and whether built from chunks.
  std::vector<std::pair<std::string, bool>> planned;
  std::uint64_t bytes_to_fetch;
};

TEST(UpdatePlan, EachFileGetsItsCheapestWayInSizeOrder) {
  constexpr std::uint64_t M = InstalledChunks::kMissing;
  const std::string big_sha = testing::sha256_hex("big");
  const std::string twin_sha = testing::sha256_hex("twin");
  // big.pak: four chunks, the last naming the second again.
  const std::vector<ChunkRef> big_list = {chunk('a', 1 << 20), chunk('b', 300), chunk('c', 700),
                                          chunk('b', 300)};
  const std::uint64_t big_size = (1 << 20) + 1300;
  const ManifestFile big{"big.pak", big_size, big_sha};
  const ManifestFile small{"small.txt", 10, testing::sha256_hex("small")};
  const ManifestFile twin{"twin.pak", big_size, twin_sha};  // same size, later in the check
  const Case cases[] = {
      {"no installed file: whole",
       {big, small},
       {},
       true,
       {{"small.txt", false}, {"big.pak", false}},
       big_size + 10},
      {"an installed file that holds nothing: whole",
       {big},
       {{"big.pak", {M, M, M, M}}},
       true,
       {{"big.pak", false}},
       big_size},
      {"reuse: only the missing chunks travel, a repeated one once",
       {big, small},
       {{"big.pak", {0, M, 1 << 20, M}}},
       true,
       {{"small.txt", false}, {"big.pak", true}},
       10 + 300},
      {"a chunker this launcher does not cut with: whole",
       {big},
       {{"big.pak", {0, M, 1 << 20, M}}},
       false,
       {{"big.pak", false}},
       big_size},
      {"a file without a list: whole, equal sizes in the check's order",
       {twin, big},
       {{"big.pak", {0, 5, 6, 5}}, {"twin.pak", {0, 5, 6, 5}}},
       true,
       {{"twin.pak", false}, {"big.pak", true}},
       big_size},
      {"a path the rule refuses is planned with its error, and fetches nothing",
       {ManifestFile{"../out", 5, small.sha256}, small},
       {},
       true,
       {{"../out", false}, {"small.txt", false}},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.files.push_back(ManifestFile{"big.pak", big_size, big_sha});
    manifest.files.push_back(twin);
    manifest.chunker = chunker_spec(kParams);
    if (!c.chunker_known) manifest.chunker->name = "other-chunker";
    manifest.chunks = first_file_chunks(big_list);

    const ChunkFinder find =
        [&](const ManifestFile& file, const std::filesystem::path& relative,
            const ChunkerParams& params,
            std::span<const ChunkRef> chunks) -> std::optional<InstalledChunks> {
      EXPECT_EQ(relative, std::filesystem::path(file.path));
      EXPECT_EQ(params, kParams);
      EXPECT_EQ(chunks.size(), big_list.size());
      const auto it = c.installed.find(file.path);
      if (it == c.installed.end()) return std::nullopt;
      InstalledChunks found;
      found.offsets = it->second;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (found.offsets[i] != InstalledChunks::kMissing) found.reused_bytes += chunks[i].size;
      }
      return found;
    };
    const UpdatePlan plan = plan_update(manifest, c.pending, find);
    std::vector<std::pair<std::string, bool>> got;
    for (const PlannedFile& p : plan.files) {
      got.emplace_back(p.file.path, std::holds_alternative<ChunksFromInstalled>(p.step));
      EXPECT_EQ(p.refused.has_value(), p.file.path == "../out");
    }
    EXPECT_EQ(got, c.planned);
    EXPECT_EQ(plan.bytes_to_fetch(), c.bytes_to_fetch);
  }
}

// A declared compressed form is how a file is fetched whole; chunks the
// install holds win when they take less time than the form, and a build
// that falls back takes the form.
TEST(UpdatePlan, CompressedFormsAreTheWholeStep) {
  const std::string sha = testing::sha256_hex("big");
  const ManifestFile plain{"plain.txt", 10, testing::sha256_hex("plain")};
  const ChunkFinder none = [](const ManifestFile&, const std::filesystem::path&,
                              const ChunkerParams&, std::span<const ChunkRef>) {
    return std::optional<InstalledChunks>();
  };
  const ChunkFinder first_held = [](const ManifestFile&, const std::filesystem::path&,
                                    const ChunkerParams&, std::span<const ChunkRef> chunks) {
    InstalledChunks found;
    found.offsets = {0, InstalledChunks::kMissing};
    found.reused_bytes = chunks[0].size;
    return std::optional(found);
  };
  struct FormCase {
    const char* name;
    std::uint64_t form;
    bool held;
    bool chunked;
    std::uint64_t bytes;
  } const cases[] = {
      {"nothing installed: the form", 900'000, false, false, 900'000},
      {"the missing chunk beats a large form", 900'000, true, true, 4096},
      {"a form smaller than the missing chunk beats it", 1000, true, false, 1000},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestFile big{"big.pak", 1 << 20, sha, c.form};
    Manifest manifest;
    manifest.files.push_back(big);
    manifest.chunker = chunker_spec(kParams);
    manifest.chunks = first_file_chunks({chunk('a', (1 << 20) - 4096), chunk('b', 4096)});
    const UpdatePlan plan = plan_update(manifest, {big, plain}, c.held ? first_held : none);
    ASSERT_EQ(plan.files.size(), 2u);
    EXPECT_EQ(plan.files[0].step, FileStep(WholeObject{}));
    EXPECT_EQ(std::holds_alternative<ChunksFromInstalled>(plan.files[1].step), c.chunked);
    if (!c.chunked) {
      EXPECT_EQ(plan.files[1].step, FileStep(CompressedObject{c.form}));
    }
    EXPECT_EQ(whole_step(plan.files[1].file), FileStep(CompressedObject{c.form}));
    EXPECT_EQ(plan.bytes_to_fetch(), 10 + c.bytes);
  }
}

// Round trips are counted: many small chunks lose to one whole object of
// more bytes, on the link the plan is given.
TEST(UpdatePlan, ChoosesByTimeNotBytes) {
  constexpr std::uint64_t M = InstalledChunks::kMissing;
  constexpr std::uint64_t kChunk = 64 << 10;
  constexpr std::size_t kChunks = 64;  // a 4 MiB file
  const ManifestFile big{"big.pak", kChunk * kChunks, testing::sha256_hex("big")};
  Manifest manifest;
  manifest.files.push_back(big);
  manifest.chunker = chunker_spec(kParams);
  std::vector<ChunkRef> list;
  for (std::size_t i = 0; i < kChunks; ++i) {
    list.push_back(ChunkRef{*parse_digest_hex(testing::sha256_hex(std::to_string(i))), kChunk});
  }
  manifest.chunks = first_file_chunks(list);
  // The install holds every other chunk: half the bytes, 32 requests.
  const ChunkFinder half = [](const ManifestFile&, const std::filesystem::path&,
                              const ChunkerParams&, std::span<const ChunkRef> chunks) {
    InstalledChunks found;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      found.offsets.push_back(i % 2 == 0 ? i * kChunk : M);
      if (i % 2 == 0) found.reused_bytes += kChunk;
    }
    return std::optional(found);
  };
  struct LinkCase {
    const char* name;
    LinkModel link;
    bool chunked;
  } const cases[] = {
      // 32 / 8 × 40 ms = 0.16 s of round trips saves 2 MiB: 0.17 s at
      // 12.5 MB/s, 0.021 s at 100 MB/s.
      {"the default link: the chunks", LinkModel{}, true},
      {"a fast link far away: the whole file", {std::chrono::milliseconds(40), 100'000'000}, false},
      {"a slow link: the chunks", {std::chrono::milliseconds(40), 1'000'000}, true},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdatePlan plan = plan_update(manifest, {big}, half, c.link);
    ASSERT_EQ(plan.files.size(), 1u);
    EXPECT_EQ(std::holds_alternative<ChunksFromInstalled>(plan.files[0].step), c.chunked);
    EXPECT_EQ(plan.bytes_to_fetch(), c.chunked ? kChunk * kChunks / 2 : kChunk * kChunks);
  }
}

// A file that a patch of the release makes from what its installed file
// holds is patched, whichever earlier release that content came from; any
// other content, or none, goes by chunks or whole. Its chunks are cut only
// when no patch applies, and the plan keeps them for a patch that fails.
TEST(UpdatePlan, PatchesFromTheInstalledContent) {
  const std::string target = testing::sha256_hex("new");
  const std::string from_1 = testing::sha256_hex("release 1");
  const std::string from_2 = testing::sha256_hex("release 2");
  const ManifestFile big{"big.pak", 1 << 20, target, 800'000};
  const ManifestFile small{"small.txt", 10, testing::sha256_hex("small")};
  struct PatchCase {
    const char* name;
    std::optional<std::string> installed;  // the content found; nothing: no file
    std::uint64_t patch_from_2 = 7000;
    const char* step;  // "patch", "chunks" or "whole"
    std::string base;
    std::uint64_t bytes;
    int cuts;
  } const cases[] = {
      {"release 1 installed: its patch", from_1, 7000, "patch", from_1, 5000, 0},
      {"release 2 installed: its patch", from_2, 7000, "patch", from_2, 7000, 0},
      {"another content: the chunks", testing::sha256_hex("edited"), 7000, "chunks", "", 4096, 1},
      {"nothing installed: the form", std::nullopt, 7000, "whole", "", 800'000, 1},
      {"a patch larger than the form loses: the chunks are weighed", from_2, 900'000, "chunks", "",
       4096, 1},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest manifest;
    manifest.files.push_back(big);
    manifest.files.push_back(small);
    manifest.chunker = chunker_spec(kParams);
    manifest.chunks = first_file_chunks({chunk('a', (1 << 20) - 4096), chunk('b', 4096)});
    manifest.patches = {
        {from_1, target, testing::sha256_hex("p1"), 5000},
        {from_2, std::string(target.size(), 'X'), testing::sha256_hex("x"), 3},
        {to_upper(from_2), to_upper(target), testing::sha256_hex("p2"), c.patch_from_2}};
    int cuts = 0;
    const ChunkFinder find = [&](const ManifestFile&, const std::filesystem::path&,
                                 const ChunkerParams&, std::span<const ChunkRef> chunks) {
      ++cuts;
      if (!c.installed) return std::optional<InstalledChunks>();
      InstalledChunks found;
      found.offsets = {0, InstalledChunks::kMissing};
      found.reused_bytes = chunks[0].size;
      return std::optional(found);
    };
    std::vector<std::string> asked;
    const ContentFinder find_base =
        [&](const ManifestFile& file,
            const std::filesystem::path&) -> std::optional<InstalledContent> {
      asked.push_back(file.path);
      if (!c.installed) return std::nullopt;
      return InstalledContent{*c.installed, {7, 9}, 1000};
    };
    const UpdatePlan plan = plan_update(manifest, {big, small}, find, {}, find_base);
    ASSERT_EQ(plan.files.size(), 2u);
    // Only a file some patch makes is looked at.
    EXPECT_EQ(asked, std::vector<std::string>{"big.pak"});
    const FileStep& step = plan.files[1].step;
    if (std::string(c.step) == "patch") {
      ASSERT_TRUE(std::holds_alternative<PatchFromInstalled>(step));
      const auto& patched = std::get<PatchFromInstalled>(step);
      EXPECT_TRUE(equals_ignoring_ascii_case(patched.patch.base, c.base));
      EXPECT_EQ(patched.source, (platform::FileIdentity{7, 9}));
      EXPECT_EQ(patched.source_size, 1000u);
      EXPECT_EQ(patched.chunks.size(), 2u);
      EXPECT_EQ(patched.params, kParams);
    } else if (std::string(c.step) == "chunks") {
      EXPECT_TRUE(std::holds_alternative<ChunksFromInstalled>(step));
    } else {
      EXPECT_EQ(step, FileStep(CompressedObject{800'000}));
    }
    EXPECT_EQ(plan.bytes_to_fetch(), 10 + c.bytes);
    EXPECT_EQ(cuts, c.cuts);
  }
}

}  // namespace
}  // namespace norwen
