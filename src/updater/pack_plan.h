// The plan's steps for packs of small files and for content at several
// paths: which pending files arrive from a covering range of a pack, which
// are copies of another pending file, and what that costs in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/route_cost.h"

namespace norwen {

struct Manifest;
struct UpdatePlan;

// One request of a pack: the frames [first_frame, end_frame) of pack `pack`
// of the manifest, bytes [offset, offset + length) of its object, which
// decode to the members listed here in order.
struct PackFetch {
  std::size_t pack = 0;
  std::string sha256;  // of the pack object, lower case
  std::size_t first_frame = 0;
  std::size_t end_frame = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool whole = false;  // the range is the whole object: no Range header
  struct Frame {
    std::uint64_t size = 0;     // compressed, in the object
    std::uint64_t decoded = 0;  // its members' bytes
    std::size_t members = 0;
  };
  std::vector<Frame> frames;
  struct Member {
    std::uint64_t size = 0;
    // The plan file it lands as, or kNone for a member the install has or
    // does not need, which is decoded and passed over.
    std::size_t file = kNone;
  };
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<Member> members;  // of the frames, in order

  bool operator==(const PackFetch&) const = default;
};

// Plans, after each file has its own step: a file whose content an earlier
// file of the plan (not refused, not empty, another target) also has
// becomes a copy of it (CopyOf), unless it is copied from the install
// already; then, per pack, the files whose content is a member and that
// would be fetched whole: when the frames from the first to the last of
// their members, one request, take no more time on `link` than fetching
// them alone, a request each (route_cost.h), they become members of that
// range (PackMember, a PackFetch in plan.packs), else they keep their own
// objects.
void plan_packs_and_copies(const Manifest& manifest, UpdatePlan& plan, const LinkModel& link);

}  // namespace norwen
