#include "lib/body_buffer.h"

#include <algorithm>
#include <new>

#include "platform/memory.h"

namespace norwen {

void BodyBuffer::expect(std::uint64_t length) {
  if (size_ != 0 || length > limit_ || length > first_.max_size() - kSlack) return;
  try {
    first_.reserve(length + kSlack);
    // A manifest can be tens of MiB.
    platform::prefer_huge_pages(first_.data(), first_.capacity());
  } catch (const std::bad_alloc&) {
  }
}

bool BodyBuffer::append(std::string_view data) {
  if (data.size() > limit_ - size_) return false;
  std::string* last = blocks_.empty() ? &first_ : &blocks_.back();
  while (!data.empty()) {
    if (last->size() == last->capacity()) {
      // Blocks grow with the body, so a large one takes few of them, but
      // never past kMaxBlock or what the limit leaves.
      const std::size_t block = std::clamp<std::size_t>(size_, 16 * 1024, kMaxBlock);
      blocks_.emplace_back();
      blocks_.back().reserve(std::min(block, limit_ - size_));
      last = &blocks_.back();
    }
    const std::size_t n = std::min(data.size(), last->capacity() - last->size());
    last->append(data.substr(0, n));
    size_ += n;
    data.remove_prefix(n);
  }
  return true;
}

std::string BodyBuffer::take() {
  if (blocks_.empty() && first_.capacity() >= size_ + kSlack) return std::move(first_);
  std::string whole;
  whole.reserve(size_ + kSlack);
  whole.append(first_);
  std::string().swap(first_);
  // Each block is let go once copied, so the join holds about one block
  // more than the body.
  for (std::string& block : blocks_) {
    whole.append(block);
    std::string().swap(block);
  }
  blocks_.clear();
  return whole;
}

std::size_t BodyBuffer::held() const {
  std::size_t bytes = first_.capacity();
  for (const std::string& block : blocks_) bytes += block.capacity();
  return bytes;
}

}  // namespace norwen
