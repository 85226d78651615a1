// Where a body read whole collects, so that what it costs stays close to its
// bytes: a body laid out at its announced length fills that room in place;
// one whose length is unknown, or that decodes to more than was announced
// (a gzip answer announces its compressed length), is kept in blocks and
// joined once at the end. Neither a doubling string nor a refused body then
// holds much more than the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norwen {

class BodyBuffer {
 public:
  // Spare capacity left past the text by take(): the JSON reader's padding.
  static constexpr std::size_t kSlack = 64;
  // The largest block beyond the announced room.
  static constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

  explicit BodyBuffer(std::size_t limit) : limit_(limit) {}

  // Lays the body out for `length` bytes when that is within the limit and
  // can be had; a hint only.
  void expect(std::uint64_t length);
  // Adds the next piece. False, holding nothing more, when the body would
  // pass the limit.
  bool append(std::string_view data);
  // The body, with kSlack bytes of spare capacity.
  std::string take();

  std::size_t size() const { return size_; }
  // The bytes allocated for the body so far.
  std::size_t held() const;

 private:
  std::size_t limit_;
  std::size_t size_ = 0;
  std::string first_;  // the announced room, or the first block
  std::vector<std::string> blocks_;
};

}  // namespace norwen
