/*
 * Checks how unfinished downloads survive from one run to the next: first the text form of a
 * record, then the store that pairs records with data on disk. A partial is two files with one
 * stem, `.record` and `.partial`, and the stem comes from the kind, address and length. Most store
 * tests plant such pairs, call PartialStore::read and look at what it found and what is left in
 * the folder. The record and its data may disagree, and much here settles which of them counts.
 * The last tests cover a run's use of the store: counting, dropping, claiming and pruning.
 */
#include "updater/partial_store.h"

#include <gtest/gtest.h>

#include "release/install_layout.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The valid record that the tests copy and then change in one or two fields. `shown` equals `held`
// because this stream is not compressed, and the validator is set because a stream without one is
// not resumed.
const PartialRecord kStream{.kind = PartialKind::stream,
                            .address = "http://host/files/ab/abcd",
                            .length = 5'000'000,
                            .held = 2'097'152,
                            .validator = "\"v1\"",
                            .shown = 2'097'152,
                            .chunks = {}};

TEST(PartialRecord, ReadsBackWhatItWrote) {
  PartialRecord build = kStream;
  // A build differs from a stream in what it must carry: chunk bits and no validator. Both forms
  // have to survive the round trip.
  build.kind = PartialKind::build;
  build.validator.clear();
  build.chunks = "a04f";
  // A compressed stream's held bytes decode to more than its length.
  PartialRecord compressed = kStream;
  // 15,000,000 shown against a length of 5,000,000 must parse, so the limit that applies to `held`
  // cannot be put on `shown`.
  compressed.shown = 3 * kStream.length;
  for (const PartialRecord& r : {kStream, build, compressed}) {
    EXPECT_EQ(parse_record(record_text(r)), r);
  }
}

TEST(PartialRecord, AnythingButAWholeRecordIsRefused) {
  const std::string good = record_text(kStream);
  // Changes the first match in the good text. If `from` does not occur, replace throws, so a
  // change of the record format breaks the test loudly and does not leave a case that tests
  // nothing.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each text is one change away from a record that parses. The limits are tight: 5000001 is one
  // byte past the length, and the twenty nines exceed the largest 64-bit value, which a careless
  // parser would wrap.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 4)},
      {"empty", ""},
      {"another version", with("norwen partial 1", "norwen partial 2")},
      {"held past the length", with("held 2097152", "held 5000001")},
      {"a number with a sign", with("held 2097152", "held +2097152")},
      {"a number past 64 bits", with("length 5000000", "length 99999999999999999999")},
      {"an unknown kind", with("kind stream", "kind patch")},
      {"fields out of order", with("kind stream\naddress", "address")},
      {"chunks not hexadecimal", with("chunks ", "chunks xy")},
      {"more after the end", good + "x"},
      {"no address", with("address http://host/files/ab/abcd", "address ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_record(c.text), std::nullopt);
  }
}

// One hexadecimal digit holds four chunks, the lowest chunk in the highest bit. Chunk 0 gives 8,
// chunk 5 is the second bit of the second digit and gives 4, and chunk 9 does the same in the
// third digit: "844".
TEST(PartialRecord, ChunkBitsFromTheFirstChunkOn) {
  // Starts empty, so set_chunk_bit has to make the string long enough for ten chunks, three
  // digits, by itself.
  std::string bits;
  for (const std::size_t i : {0u, 5u, 9u}) set_chunk_bit(bits, 10, i);
  EXPECT_EQ(bits, "844");
  // Goes on to 11 because the third digit has room for chunks 10 and 11, which do not exist and
  // must read as unset.
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(chunk_bit(bits, i), i == 0 || i == 5 || i == 9) << i;
  }
}

class PartialStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return bookkeeping_path(dir.path()) / kPartialFolder; }
  // A partial recorded with `held` bytes for `address`, its data `data`
  // bytes long.
  std::string plant(const std::string& address, std::uint64_t held, std::size_t data) {
    PartialRecord r = kStream;
    r.address = address;
    r.held = held;
    r.shown = held;
    const std::string stem = partial_stem(r.kind, r.address, r.length);
    write_file(folder() / (stem + ".record"), record_text(r));
    write_file(folder() / (stem + ".partial"), std::string(data, 'd'));
    return stem;
  }
  // Counts every entry, so a complete partial is two and leftovers show up as well. The folder
  // must exist, or the iterator throws.
  std::size_t files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  }

  testing::TempDir dir;
};

TEST_F(PartialStoreTest, NoFolderIsMadeToRead) {
  // A missing folder is no error: read succeeds and gives a store that is not open.
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->is_open());
  EXPECT_FALSE(fs::exists(bookkeeping_path(dir.path())));
}

// A stream's record is written before its first byte: what it holds is
// what its data holds, never all of its object; a build's record names
// what it holds.
TEST_F(PartialStoreTest, AStreamHoldsWhatItsDataHolds) {
  const struct {
    const char* name;
    std::uint64_t recorded;
    std::size_t data;
    std::uint64_t held;
  } cases[] = {
      {"more written since the record", 0, 2'500'000, 2'500'000},
      {"as the record says", 2'000'000, 2'000'000, 2'000'000},
      {"less than the record says", 2'000'000, 1'000, 1'000},
      {"all of the object: its last byte is fetched again", 0, 5'000'000, 4'999'999},
      {"nothing yet", 0, 0, 0},
  };
  std::vector<std::string> stems;
  for (const auto& c : cases) {
    // The case name goes into the address, which gives each case its own stem and lets one read
    // serve them all.
    stems.push_back(plant(std::string("http://host/") + c.name, c.recorded, c.data));
  }
  // A compressed object's bytes decode to more than they are: what the
  // record knew of that stays.
  PartialRecord compressed = kStream;
  compressed.address = "http://host/files/ab/abcd.zst";
  compressed.held = 1'000;
  // The size of compressed data does not tell how much it decodes to. `held` therefore moves from
  // 1,000 to the 3,000 bytes on disk while `shown` stays 7,000; for the plain streams above both
  // follow the data.
  compressed.shown = 7'000;
  const std::string zst = partial_stem(compressed.kind, compressed.address, compressed.length);
  write_file(folder() / (zst + ".record"), record_text(compressed));
  write_file(folder() / (zst + ".partial"), std::string(3'000, 'd'));

  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const PartialRecord* r = store->find(stems[i]);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->held, cases[i].held);
    EXPECT_EQ(r->shown, cases[i].held);
  }
  const PartialRecord* r = store->find(zst);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->held, 3'000u);
  EXPECT_EQ(r->shown, 7'000u);
}

// One good partial stands among broken ones, so the test also shows that the clean-up leaves its
// neighbours alone.
TEST_F(PartialStoreTest, WhatCannotBeResumedIsRemovedOnReading) {
  const std::string good = plant("http://host/a", 2'000'000, 2'500'000);
  const std::string no_data = plant("http://host/c", 2'000'000, 0);
  fs::remove(folder() / (no_data + ".partial"));
  const std::string no_record = plant("http://host/d", 2'000'000, 2'000'000);
  fs::remove(folder() / (no_record + ".record"));
  const std::string garbled = plant("http://host/e", 2'000'000, 2'000'000);
  write_file(folder() / (garbled + ".record"), "norwen partial 1\nkind str");
  // A record moved under another object's name.
  const std::string moved = plant("http://host/f", 2'000'000, 2'000'000);
  // The text inside still names f while the file name belongs to g, so the record fits neither.
  // The data of f is left without a record and has to go too.
  fs::rename(
      folder() / (moved + ".record"),
      folder() / (partial_stem(PartialKind::stream, "http://host/g", 5'000'000) + ".record"));
  // A stream that cannot be asked for the rest without a validator.
  PartialRecord unvalidated = kStream;
  unvalidated.address = "http://host/h";
  unvalidated.validator.clear();
  const std::string no_validator =
      partial_stem(PartialKind::stream, "http://host/h", kStream.length);
  // Written by hand because plant would put in the validator of kStream.
  write_file(folder() / (no_validator + ".record"), record_text(unvalidated));
  write_file(folder() / (no_validator + ".partial"), std::string(2'000, 'd'));
  // A build whose file is shorter than the chunks its record names.
  PartialRecord build = kStream;
  build.kind = PartialKind::build;
  build.address = std::string(64, 'a');
  build.validator.clear();
  // Only the first chunk is marked, and the data is one byte short of `held`. A stream would be
  // cut back to what its data holds; a build is dropped, since its marked chunks can no longer all
  // be there.
  build.chunks = "8";
  const std::string short_build = partial_stem(PartialKind::build, build.address, build.length);
  write_file(folder() / (short_build + ".record"), record_text(build));
  write_file(folder() / (short_build + ".partial"), std::string(build.held - 1, 'd'));
  // A leftover beside the good record under nearly the same name; removing it must not touch the
  // good one.
  write_file(folder() / (good + ".record.tmp"), "half a record");
  write_file(folder() / "stray", "x");

  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  ASSERT_NE(store->find(good), nullptr);
  EXPECT_EQ(store->find(good)->held, 2'500'000u);
  for (const std::string& gone : {no_data, no_record, garbled, moved, no_validator, short_build}) {
    EXPECT_EQ(store->find(gone), nullptr);
  }
  EXPECT_EQ(files(), 2u);  // the good record and its data
}

TEST_F(PartialStoreTest, OnlyThePlansPartialsStayAndTheirCountIsTakenBack) {
  const std::string a = plant("http://host/a", 2'000'000, 2'000'000);
  const std::string b = plant("http://host/b", 3'000'000, 3'000'000);
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  // Hands out the bytes of a partial one time only, so a second call cannot count them twice.
  EXPECT_EQ(store->count_shown(a), 2'000'000u);
  EXPECT_EQ(store->count_shown(a), 0u);  // once
  EXPECT_EQ(store->count_shown(b), 3'000'000u);
  // Drops a and returns its 2,000,000, the amount count_shown gave out above, so that the caller
  // can subtract it again.
  EXPECT_EQ(store->keep_only({b}), 2'000'000u);
  EXPECT_EQ(store->find(a), nullptr);
  EXPECT_NE(store->find(b), nullptr);
  EXPECT_EQ(files(), 2u);
  // One download at a time holds a partial.
  EXPECT_TRUE(store->claim(b));
  EXPECT_FALSE(store->claim(b));
}

TEST_F(PartialStoreTest, AfterARunTheLargestStay) {
  // The folder has to exist before the read, since without it the store would not be open.
  fs::create_directories(folder());
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  // Kept by the run's downloads: what a stream's data holds counts,
  // whatever its record was written with.
  for (std::size_t i = 0; i < kMaxPartials + 3; ++i) {
    // Record and data run in opposite directions: as i grows, `held` shrinks and the data grows.
    // Pruning by the record would drop the last three, pruning by the data drops the first three.
    // They are planted after the read, so prune has to look at the folder anew.
    plant("http://host/" + std::to_string(i), 2'000'000 - i, 1'000 + i);
  }
  store->prune();
  // Two files for each partial that stays; data left behind without its record would raise the
  // count.
  EXPECT_EQ(files(), 2 * kMaxPartials);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string stem =
        partial_stem(PartialKind::stream, "http://host/" + std::to_string(i), kStream.length);
    EXPECT_FALSE(fs::exists(folder() / (stem + ".record"))) << i;
  }
}

}  // namespace
}  // namespace norwen
