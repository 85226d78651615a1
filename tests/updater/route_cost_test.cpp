// The cost model the plan weighs routes by: round trips and bytes.
#include "updater/route_cost.h"

#include <gtest/gtest.h>

namespace norwen {
namespace {

using std::chrono::milliseconds;

TEST(RouteCost, RoundTripsCountBesideBytes) {
  const LinkModel link{milliseconds(40), 25'000'000};  // the benchmark's emulated link
  struct Case {
    const char* name;
    RouteCost a, b;
    bool a_cheaper;
  } const cases[] = {
      // The program's chunked update against its compressed whole objects:
      // 8,421 requests for 351 MB, or 25 for 119.5 MB.
      {"many chunks lose to a compressed whole", {8421, 351'000'000}, {25, 119'500'000}, false},
      {"a few chunks beat a whole large file", {12, 400'000}, {1, 60'000'000}, true},
      // 100 requests cost 0.5 s, which buys 12.5 MB of bytes.
      {"fewer bytes do not pay for the round trips", {100, 1'000'000}, {1, 12'000'000}, false},
      {"...until they save more than the round trips cost",
       {100, 1'000'000},
       {1, 14'000'000},
       true},
      {"equal: neither", {1, 5}, {1, 5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cheaper(c.a, c.b, link), c.a_cheaper);
  }
  EXPECT_DOUBLE_EQ(route_seconds({8, 25'000'000}, link), 1.04);
  // No rate known: only round trips count.
  EXPECT_DOUBLE_EQ(route_seconds({16, 1'000'000'000}, {milliseconds(40), 0}), 0.08);
  EXPECT_FALSE(cheaper({2, 0}, {1, 1'000'000'000}, {milliseconds(40), 0}));
  // Equal times: the fewer bytes, then the fewer requests.
  EXPECT_TRUE(cheaper({1, 100}, {1, 200}, {milliseconds(40), 0}));
  EXPECT_TRUE(cheaper({1, 100}, {2, 100}, {milliseconds(0), 1'000}));
  EXPECT_FALSE(cheaper({2, 100}, {1, 100}, {milliseconds(0), 1'000}));
}

TEST(RouteCost, BandwidthBoundFromOneRoundTripOfBytes) {
  const LinkModel link{milliseconds(40), 25'000'000};  // a round trip holds 1 MB
  EXPECT_FALSE(bandwidth_bound(1'000'000, link));
  EXPECT_TRUE(bandwidth_bound(1'000'001, link));
  EXPECT_FALSE(bandwidth_bound(0, link));
  // The defaults: 500 KB at 100 Mbit/s and 40 ms.
  EXPECT_FALSE(bandwidth_bound(500'000, LinkModel{}));
  EXPECT_TRUE(bandwidth_bound(500'001, LinkModel{}));
}

}  // namespace
}  // namespace norwen
