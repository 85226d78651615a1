/*
 * Keeps the files not yet started as ascending indices into a fixed item table, so an index stays
 * valid while the queue shrinks and regrows. A take scans from the back while a lane is free, then
 * from the front; ended() frees the lane, and put_back() keeps the order both scans rely on.
 */
#include "updater/fetch_order.h"

#include <algorithm>

namespace norwen {

FetchQueue::FetchQueue(std::vector<Item> items, const LinkModel& link, std::size_t lanes)
    : items_(std::move(items)), link_(link), lanes_(lanes) {
  for (std::size_t i = 0; i < items_.size(); ++i) queue_.push_back(i);
}

std::optional<std::size_t> FetchQueue::take_large(
    const std::function<bool(std::size_t)>& can_start) {
  for (std::size_t k = queue_.size(); k-- > 0;) {
    const std::size_t index = queue_[k];
    const Item& item = items_[index];
    // What travels is never more than the file, so below this size no file
    // further towards the front can be bound by its bytes.
    if (!bandwidth_bound(item.size, link_)) return std::nullopt;
    // A large file whose transfer is small or absent is passed over but stays queued for the front
    // scan.
    if (!item.lane_bytes || !bandwidth_bound(*item.lane_bytes, link_) || !can_start(index)) {
      continue;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(k));
    in_lanes_.insert(index);
    return index;
  }
  return std::nullopt;
}

std::optional<std::size_t> FetchQueue::take(const std::function<bool(std::size_t)>& can_start) {
  if (in_lanes_.size() < lanes_) {
    if (auto index = take_large(can_start)) return index;
  }
  for (std::size_t k = 0; k < queue_.size(); ++k) {
    const std::size_t index = queue_[k];
    if (!can_start(index)) continue;
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(k));
    return index;
  }
  return std::nullopt;
}

void FetchQueue::ended(std::size_t index) {
  // Does nothing for an index that held no lane.
  in_lanes_.erase(index);
}

void FetchQueue::take_all(const std::function<bool(std::size_t)>& taken) {
  std::erase_if(queue_, taken);
}

void FetchQueue::put_back(std::size_t index, std::uint64_t lane_bytes) {
  items_[index].lane_bytes = lane_bytes;
  // The binary search needs a sorted queue: with 1, 4 and 7 waiting, 5 goes in before 7.
  queue_.insert(std::lower_bound(queue_.begin(), queue_.end(), index), index);
}

}  // namespace norwen
