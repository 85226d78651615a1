// The fetch stage's start order, as a table: sizes, what each transfer
// brings and which files may start, against the order they are taken in.
#include "updater/fetch_order.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace norwen {
namespace {

using Item = FetchQueue::Item;
constexpr std::uint64_t K = 1000;

// A link where a round trip holds 100 KB: larger transfers are bound by bytes.
const LinkModel kLink{std::chrono::milliseconds(100), 1'000'000};

Item whole(std::uint64_t size) {
  return Item{size, size};
}

// Takes every file without ending any, so one lane stays taken.
std::vector<std::size_t> take_all(FetchQueue& queue, const std::set<std::size_t>& held = {}) {
  std::vector<std::size_t> order;
  while (auto index = queue.take([&](std::size_t i) { return !held.contains(i); })) {
    order.push_back(*index);
  }
  return order;
}

TEST(FetchOrder, SmallFirstWhileALaneTakesTheLargest) {
  struct Case {
    const char* name;
    std::vector<Item> items;  // in plan order, smallest first
    std::size_t lanes;
    std::set<std::size_t> held;  // may not start (their target is busy)
    std::vector<std::size_t> order;
  } const cases[] = {
      {"the largest first on the lane, then smallest first",
       {whole(1), whole(2), whole(200 * K), whole(300 * K), whole(400 * K)},
       1,
       {},
       {4, 0, 1, 2, 3}},
      {"no lanes: smallest first throughout",
       {whole(1), whole(2), whole(200 * K), whole(400 * K)},
       0,
       {},
       {0, 1, 2, 3}},
      {"two lanes: the two largest first",
       {whole(1), whole(200 * K), whole(300 * K), whole(400 * K)},
       2,
       {},
       {3, 2, 0, 1}},
      {"nothing bound by bytes: smallest first",
       {whole(1), whole(50 * K), whole(100 * K)},
       1,
       {},
       {0, 1, 2}},
      {"a large file whose compressed form travels small stays in size order",
       {whole(1), Item{900 * K, 90 * K}, whole(200 * K)},
       1,
       {},
       {2, 0, 1}},
      {"a build from chunks is no lane's: the next largest whole file is",
       {whole(1), whole(200 * K), Item{500 * K, std::nullopt}},
       1,
       {},
       {1, 0, 2}},
      {"a largest file whose target is busy waits; the next largest goes",
       {whole(1), whole(200 * K), whole(300 * K)},
       1,
       {2},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchQueue queue(c.items, kLink, c.lanes);
    EXPECT_EQ(take_all(queue, c.held), c.order);
  }
}

TEST(FetchOrder, AnEndedLaneTakesTheNextLargestAndAFallbackReturnsInPlace) {
  FetchQueue queue(
      {whole(1), whole(2), Item{200 * K, std::nullopt}, whole(300 * K), whole(400 * K)}, kLink, 1);
  const auto all = [](std::size_t) { return true; };
  EXPECT_EQ(queue.take(all), 4u);  // the lane
  EXPECT_EQ(queue.take(all), 0u);
  queue.ended(0);  // a front file's end frees no lane
  EXPECT_EQ(queue.take(all), 1u);
  queue.ended(4);
  EXPECT_EQ(queue.take(all), 3u);  // the lane again
  EXPECT_EQ(queue.take(all), 2u);  // the build, from the front
  // The build falls back to its whole object: it is a lane's now, when one
  // is free.
  queue.put_back(2, 200 * K);
  queue.ended(3);
  EXPECT_EQ(queue.take(all), 2u);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.take(all), std::nullopt);
}

}  // namespace
}  // namespace norwen
