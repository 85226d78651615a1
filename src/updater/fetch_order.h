// The order in which the fetch stage starts a plan's files. Files start
// smallest first, so that the many small ones land early and the page's
// count of files moves from the start. On its own that makes a long stretch
// of small files bound by round trips, with the link mostly idle, and then
// a stretch of large ones bound by bytes. So a share of the transfers in
// flight takes the largest remaining files from the other end, as long as
// their bytes outweigh their round trip: their bytes travel beside the
// small files' requests, and the two ends meet in the middle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "updater/route_cost.h"

namespace norwen {

// Of the eight transfers in flight, at most this many take large files from
// the back of the queue. One connection fills a link on its own; the
// others keep the round trips of small files going, which is where a run of
// many files spends its time.
inline constexpr std::size_t kLargeLanes = 1;

class FetchQueue {
 public:
  struct Item {
    std::uint64_t size = 0;  // the file's, by which the plan is sorted
    // What a whole transfer of it brings, when it may take a large lane;
    // nothing for a file that does not start as one transfer (a build from
    // chunks).
    std::optional<std::uint64_t> lane_bytes;
  };

  // `items` in plan order, smallest first.
  FetchQueue(std::vector<Item> items, const LinkModel& link, std::size_t lanes = kLargeLanes);

  bool empty() const { return queue_.empty(); }

  // The next file to start, among those `can_start` allows: the largest
  // remaining bandwidth-bound file while a large lane is free, else the
  // first from the front. Nothing when no file may start.
  std::optional<std::size_t> take(const std::function<bool(std::size_t)>& can_start);
  // A file taken earlier is over; its lane, if it had one, is free again.
  void ended(std::size_t index);
  // Puts a file back in its place by plan order, as one transfer of
  // `lane_bytes` from now on (a build that fell back is fetched whole).
  void put_back(std::size_t index, std::uint64_t lane_bytes);
  // Takes out every file not started that `taken` names, as started (a
  // pack's members, which start together).
  void take_all(const std::function<bool(std::size_t)>& taken);

 private:
  std::optional<std::size_t> take_large(const std::function<bool(std::size_t)>& can_start);

  std::vector<Item> items_;
  LinkModel link_;
  std::size_t lanes_;
  std::deque<std::size_t> queue_;  // not started, in plan order
  std::unordered_set<std::size_t> in_lanes_;
};

}  // namespace norwen
