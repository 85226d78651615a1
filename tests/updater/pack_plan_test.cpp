// The plan's pack and copy steps, as a table: what the install lacks ×
// what the release offers → the step of each file, the pack requests and
// the bytes that travel.
#include "updater/pack_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/sha256_hex.h"
#include "updater/update_plan.h"

namespace norwen {
namespace {

constexpr std::uint64_t K = 1024;

// Turns a step into a short word so that a whole plan can be compared as a list of strings. A step
// of a type not tested here falls through to "whole", so a new step type needs its own line, or
// the tables would take it for a plain fetch.
std::string route_name(const UpdatePlan& plan, const FileStep& step) {
  if (const auto* m = std::get_if<PackMember>(&step)) return "pack " + std::to_string(m->fetch);
  if (const auto* c = std::get_if<CopyOf>(&step))
    return "copy of " + plan.files[c->source].file.path;
  // A copy from the install carries its fallback behind a pointer. The call on that fallback is
  // recursive and gives names such as "copy from old/a, else zstd"; a null pointer reads
  // "nothing".
  if (const auto* c = std::get_if<CopyFromInstalled>(&step)) {
    return "copy from " + c->source.string() + ", else " +
           (c->otherwise ? route_name(plan, c->otherwise->step) : "nothing");
  }
  if (std::holds_alternative<PatchFromInstalled>(step)) return "patch";
  if (std::holds_alternative<EmptyFile>(step)) return "empty";
  if (std::holds_alternative<CompressedObject>(step)) return "zstd";
  return "whole";
}

// The refused flag comes first: whatever step a refused file holds has no say in its name.
std::string step_name(const UpdatePlan& plan, const PlannedFile& p) {
  return p.refused ? "refused" : route_name(plan, p.step);
}

// A 100 KiB member alone is cheaper than its 150 KiB frame, while two members of one frame cost
// 200 KiB alone and 150 KiB together. Requests count too: for b, c and d the plan takes two frames
// in one range, 300 KiB, although b alone plus the second frame would be 250 KiB in two requests.
TEST(PackPlan, PacksAndCopiesByWhatTheyCost) {
  // Six members of 100 KiB in three frames of two, 150 KiB each compressed;
  // "a" also has a compressed form of 40 KiB. "g" holds a's content, "h" is
  // in no pack.
  std::vector<ManifestFile> files;
  // The digests are of one-letter strings and do not belong to 100 KiB of data. The plan is given
  // no content to check them against; it matters only that they differ from file to file.
  for (const char name : std::string("abcdef")) {
    files.push_back({std::string(1, name), 100 * K, testing::sha256_hex(std::string(1, name))});
  }
  files[0].zstd = 40 * K;
  // g stays out of `files`, so the pack built from that list below has six members and no content
  // twice.
  const ManifestFile g{"g", 100 * K, files[0].sha256, 40 * K};
  const ManifestFile h{"h", 300 * K, testing::sha256_hex("h")};
  Manifest manifest;
  manifest.format = 1;
  manifest.launch = "a";
  for (const ManifestFile& f : files) manifest.files.push_back(f);
  manifest.files.push_back(g);
  manifest.files.push_back(h);
  Pack pack;
  pack.sha256 = *parse_digest_hex(testing::sha256_hex("pack"));
  pack.size = 450 * K;
  // Each frame is its compressed size and its number of members. The sizes add up to pack.size,
  // 450 KiB, and the counts to the six members.
  pack.frames = {{150 * K, 2}, {150 * K, 2}, {150 * K, 2}};
  // Members go in the order of `files`, so member m of frame n is files[2 * n + m]. The member
  // checks in the loop below depend on this.
  for (const ManifestFile& f : files) pack.members.push_back(*parse_digest_hex(f.sha256));
  manifest.packs = {pack};
  ASSERT_TRUE(validate_manifest(manifest));
  // These names are references into `files`, so the vector must not grow or shrink from here on.
  const auto& [a, b, c, d, e, f] =
      std::tie(files[0], files[1], files[2], files[3], files[4], files[5]);

  // The range ends before end_frame: {1, 2} is the middle frame alone. `whole` is expected only
  // where the range covers the entire pack.
  struct Expected {
    std::size_t first_frame, end_frame;
    bool whole;
  };
  const struct Case {
    const char* name;
    std::vector<ManifestFile> pending;
    std::vector<std::string> steps;  // in plan order
    std::vector<Expected> packs;
    // Copies add nothing here: a fresh install is 450 KiB of pack plus 300 KiB for h, and g is
    // free.
    std::uint64_t bytes;
  } cases[] = {
      {"a fresh install: the whole pack, a copy, the rest alone",
       {a, b, c, d, e, f, g, h},
       {"pack 0", "pack 0", "pack 0", "pack 0", "pack 0", "pack 0", "copy of a", "whole"},
       {{0, 3, true}},
       450 * K + 300 * K},
      {"one member: alone is cheaper than its frame", {c}, {"whole"}, {}, 100 * K},
      {"one member with a small form: the form", {a}, {"zstd"}, {}, 40 * K},
      {"two members of one frame: that frame, a range",
       {c, d},
       {"pack 0", "pack 0"},
       {{1, 2, false}},
       150 * K},
      {"two members of neighbouring frames: both frames",
       {b, c, d},
       {"pack 0", "pack 0", "pack 0"},
       {{0, 2, false}},
       300 * K},
      {"members at both ends: alone, the range would carry the middle",
       {b, e},
       {"whole", "whole"},
       {},
       200 * K},
      {"content at another path that the index does not know: fetched", {g}, {"zstd"}, {}, 40 * K},
      {"two paths of one content: fetched once", {a, g}, {"zstd", "copy of a"}, {}, 40 * K},
      {"one path listed twice is not a copy of itself", {c, c}, {"whole", "whole"}, {}, 200 * K},
      {"a refused path is no source",
       {ManifestFile{"../x", 100 * K, c.sha256}, c},
       {"refused", "whole"},
       {},
       100 * K},
  };
  // Finds no chunks in the install for any file, so chunked routes stay out of this table.
  const ChunkFinder none = [](const ManifestFile&, const std::filesystem::path&,
                              const ChunkerParams&, std::span<const ChunkRef>) {
    return std::optional<InstalledChunks>();
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    const UpdatePlan plan = plan_update(manifest, kase.pending, none);
    std::vector<std::string> steps;
    for (const PlannedFile& p : plan.files) steps.push_back(step_name(plan, p));
    EXPECT_EQ(steps, kase.steps);
    // Has to stop on a mismatch, since the loop below indexes both lists with i.
    ASSERT_EQ(plan.packs.size(), kase.packs.size());
    for (std::size_t i = 0; i < plan.packs.size(); ++i) {
      const PackFetch& fetch = plan.packs[i];
      EXPECT_EQ(fetch.first_frame, kase.packs[i].first_frame);
      EXPECT_EQ(fetch.end_frame, kase.packs[i].end_frame);
      EXPECT_EQ(fetch.whole, kase.packs[i].whole);
      // Holds because all frames have the same size: for c and d the range is frame 1 to 2, so it
      // starts at 150 KiB and is 150 KiB long.
      EXPECT_EQ(fetch.offset, 150 * K * fetch.first_frame);
      EXPECT_EQ(fetch.length, 150 * K * (fetch.end_frame - fetch.first_frame));
      // Each member of the range lands as the pending file of its content,
      // or is passed over.
      ASSERT_EQ(fetch.members.size(), 2 * (fetch.end_frame - fetch.first_frame));
      for (std::size_t m = 0; m < fetch.members.size(); ++m) {
        // With first_frame 1 and m 0 this is files[2], the content of c.
        const ManifestFile& content = files[2 * fetch.first_frame + m];
        // Sizes here are those after decompression: a frame of 150 KiB yields two members of 100
        // KiB.
        EXPECT_EQ(fetch.members[m].size, 100 * K);
        // A range can carry content that is not pending: with b, c and d wanted, frame 0 also
        // brings a. No file may then have a pack step for that content, because this fetch would
        // not deliver it.
        if (fetch.members[m].file == PackFetch::kNone) {
          for (const PlannedFile& p : plan.files) {
            EXPECT_FALSE(p.file.sha256 == content.sha256 &&
                         std::holds_alternative<PackMember>(p.step));
          }
        } else {
          EXPECT_EQ(plan.files[fetch.members[m].file].file.sha256, content.sha256);
        }
      }
    }
    EXPECT_EQ(plan.bytes_to_fetch(), kase.bytes);
  }
}

// Content the install holds at another path, as the copy finder reports
// it, is copied from there whatever else the release offers, and an empty
// file is made: neither asks anything of the network.
TEST(PackPlan, InstalledContentAndEmptyFilesTravelNot) {
  const ManifestFile a{"new/a", 100 * K, testing::sha256_hex("a"), 40 * K};
  // Same content as a under another path. When the install has that content, both are copied from
  // there, not one from the other.
  const ManifestFile a2{"again/a", 100 * K, a.sha256, 40 * K};
  const ManifestFile b{"new/b", 100 * K, testing::sha256_hex("b")};
  const ManifestFile c{"c", 100 * K, testing::sha256_hex("c")};
  const ManifestFile d{"d", 100 * K, testing::sha256_hex("d")};
  const ManifestFile empty{"e", 0, testing::sha256_hex("")};
  // No empty file has this digest, so size 0 alone must not be enough for the plan to make the
  // file itself.
  const ManifestFile not_empty{"z", 0, testing::sha256_hex("z")};
  Manifest manifest;
  manifest.format = 1;
  manifest.launch = "c";
  for (const ManifestFile& f : {a, a2, b, c, d, empty, not_empty}) manifest.files.push_back(f);
  Pack pack;  // a and d in one frame
  pack.sha256 = *parse_digest_hex(testing::sha256_hex("pack"));
  pack.size = 120 * K;
  // For a and d together the frame wins: 120 KiB against 40 KiB plus 100 KiB alone. Once a is
  // copied, d alone at 100 KiB is cheaper than the frame.
  pack.frames = {{120 * K, 2}};
  pack.members = {*parse_digest_hex(a.sha256), *parse_digest_hex(d.sha256)};
  manifest.packs = {pack};
  // The installed new/b holds its old version, which a patch makes new.
  const std::string old_b = testing::sha256_hex("old b");
  // Old digest, new digest, the patch's own digest and its size. The old digest has to equal the
  // one installed_b reports below, or there is no patch route for new/b.
  manifest.patches = {{old_b, b.sha256, testing::sha256_hex("patch"), 5 * K}};
  ASSERT_TRUE(validate_manifest(manifest));

  const struct Case {
    const char* name;
    std::vector<ManifestFile> pending;
    std::map<std::string, std::string> installed;  // content → where the index has it
    std::vector<std::string> steps;                // in plan order
    // A copy counts as 0 even when its fallback would have to fetch something.
    std::uint64_t bytes;
  } cases[] = {
      {"nothing elsewhere: the pack, the patch, the object",
       {a, b, c, d},
       {},
       {"pack 0", "patch", "whole", "pack 0"},
       5 * K + 100 * K + 120 * K},
      {"a moved file: copied from its old path, its pack neighbour alone",
       {a, d},
       {{a.sha256, "old/a"}},
       {"copy from old/a, else zstd", "whole"},
       100 * K},
      {"a copy beats a patch, which is its fallback",
       {b},
       {{b.sha256, "old/b"}},
       {"copy from old/b, else patch"},
       0},
      {"two paths of one installed content: both copied",
       {a, a2},
       {{a.sha256, "old/a"}},
       {"copy from old/a, else zstd", "copy from old/a, else zstd"},
       0},
      {"an empty file is made; size 0 with another digest is fetched",
       {empty, not_empty},
       {},
       {"empty", "whole"},
       0},
      {"a refused path is not looked up",
       {ManifestFile{"../a", 100 * K, a.sha256}},
       {{a.sha256, "old/a"}},
       {"refused"},
       0},
  };
  const ChunkFinder none = [](const ManifestFile&, const std::filesystem::path&,
                              const ChunkerParams&, std::span<const ChunkRef>) {
    return std::optional<InstalledChunks>();
  };
  // Reports installed content for new/b alone, so no other file can get a patch.
  const ContentFinder installed_b =
      [&](const ManifestFile& file,
          const std::filesystem::path&) -> std::optional<InstalledContent> {
    if (file.path != b.path) return std::nullopt;
    return InstalledContent{old_b, {1, 2}, 90 * K};
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    std::vector<std::string> asked;
    const CopyFinder find_copy =
        [&](const ManifestFile& file,
            const std::filesystem::path& relative) -> std::optional<CopyFromInstalled> {
      asked.push_back(file.path);
      EXPECT_EQ(relative, std::filesystem::path(file.path));
      // Looked up by content and not by path, which is why new/a and again/a both find old/a.
      const auto it = kase.installed.find(file.sha256);
      if (it == kase.installed.end()) return std::nullopt;
      // The finder leaves the fallback null. The expected "else zstd" and "else patch" show that
      // plan_update fills it in.
      return CopyFromInstalled{it->second, {}, nullptr};
    };
    const UpdatePlan plan = plan_update(manifest, kase.pending, none, {}, installed_b, find_copy);
    std::vector<std::string> steps;
    for (const PlannedFile& p : plan.files) steps.push_back(step_name(plan, p));
    EXPECT_EQ(steps, kase.steps);
    EXPECT_EQ(plan.bytes_to_fetch(), kase.bytes);
    // Asked for every file with bytes whose path passed the rule.
    std::vector<std::string> want;
    for (const PlannedFile& p : plan.files) {
      if (!p.refused && p.file.size > 0) want.push_back(p.file.path);
    }
    // Order and count matter too: a and a2 share one content, yet the finder is asked once for
    // each of them.
    EXPECT_EQ(asked, want);
  }
}

}  // namespace
}  // namespace norwen
