#include "updater/partial_store.h"

#include <gtest/gtest.h>

#include "release/install_layout.h"
#include "support/test_support.h"

namespace norwen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const PartialRecord kStream{.kind = PartialKind::stream,
                            .address = "http://host/files/ab/abcd",
                            .length = 5'000'000,
                            .held = 2'097'152,
                            .validator = "\"v1\"",
                            .shown = 2'097'152,
                            .chunks = {}};

TEST(PartialRecord, ReadsBackWhatItWrote) {
  PartialRecord build = kStream;
  build.kind = PartialKind::build;
  build.validator.clear();
  build.chunks = "a04f";
  // A compressed stream's held bytes decode to more than its length.
  PartialRecord compressed = kStream;
  compressed.shown = 3 * kStream.length;
  for (const PartialRecord& r : {kStream, build, compressed}) {
    EXPECT_EQ(parse_record(record_text(r)), r);
  }
}

TEST(PartialRecord, AnythingButAWholeRecordIsRefused) {
  const std::string good = record_text(kStream);
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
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

TEST(PartialRecord, ChunkBitsFromTheFirstChunkOn) {
  std::string bits;
  for (const std::size_t i : {0u, 5u, 9u}) set_chunk_bit(bits, 10, i);
  EXPECT_EQ(bits, "844");
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(chunk_bit(bits, i), i == 0 || i == 5 || i == 9) << i;
  }
}

class PartialStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return bookkeeping_path(dir.path()) / kPartialFolder; }
  // A partial of `held` bytes for `address`, its data `data` bytes long.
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
  std::size_t files() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  }

  testing::TempDir dir;
};

TEST_F(PartialStoreTest, NoFolderIsMadeToRead) {
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->is_open());
  EXPECT_FALSE(fs::exists(bookkeeping_path(dir.path())));
}

TEST_F(PartialStoreTest, WhatCannotBeResumedIsRemovedOnReading) {
  const std::string good = plant("http://host/a", 2'000'000, 2'500'000);  // longer data: cut later
  const std::string short_data = plant("http://host/b", 2'000'000, 1'000);
  const std::string no_data = plant("http://host/c", 2'000'000, 0);
  fs::remove(folder() / (no_data + ".partial"));
  const std::string no_record = plant("http://host/d", 2'000'000, 2'000'000);
  fs::remove(folder() / (no_record + ".record"));
  const std::string garbled = plant("http://host/e", 2'000'000, 2'000'000);
  write_file(folder() / (garbled + ".record"), "norwen partial 1\nkind str");
  // A record moved under another object's name.
  const std::string moved = plant("http://host/f", 2'000'000, 2'000'000);
  fs::rename(
      folder() / (moved + ".record"),
      folder() / (partial_stem(PartialKind::stream, "http://host/g", 5'000'000) + ".record"));
  write_file(folder() / (good + ".record.tmp"), "half a record");
  write_file(folder() / "stray", "x");

  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  ASSERT_NE(store->find(good), nullptr);
  EXPECT_EQ(store->find(good)->held, 2'000'000u);
  for (const std::string& gone : {short_data, no_data, no_record, garbled, moved}) {
    EXPECT_EQ(store->find(gone), nullptr);
  }
  EXPECT_EQ(files(), 2u);  // the good record and its data
}

TEST_F(PartialStoreTest, OnlyThePlansPartialsStayAndTheirCountIsTakenBack) {
  const std::string a = plant("http://host/a", 2'000'000, 2'000'000);
  const std::string b = plant("http://host/b", 3'000'000, 3'000'000);
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->count_shown(a), 2'000'000u);
  EXPECT_EQ(store->count_shown(a), 0u);  // once
  EXPECT_EQ(store->count_shown(b), 3'000'000u);
  EXPECT_EQ(store->keep_only({b}), 2'000'000u);
  EXPECT_EQ(store->find(a), nullptr);
  EXPECT_NE(store->find(b), nullptr);
  EXPECT_EQ(files(), 2u);
  // One download at a time holds a partial.
  EXPECT_TRUE(store->claim(b));
  EXPECT_FALSE(store->claim(b));
}

TEST_F(PartialStoreTest, AfterARunTheLargestStay) {
  fs::create_directories(folder());
  auto store = PartialStore::read(dir.path());
  ASSERT_TRUE(store);
  // Kept by the run's downloads: the records count, whatever data holds.
  for (std::size_t i = 0; i < kMaxPartials + 3; ++i) {
    plant("http://host/" + std::to_string(i), 1'000'000 + i, 0);
  }
  store->prune();
  EXPECT_EQ(files(), 2 * kMaxPartials);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string stem =
        partial_stem(PartialKind::stream, "http://host/" + std::to_string(i), kStream.length);
    EXPECT_FALSE(fs::exists(folder() / (stem + ".record"))) << i;
  }
}

}  // namespace
}  // namespace norwen
