// A pack request of the plan as the fetch stage runs it: one transfer of a
// run of a pack's frames, each frame decoded on its own and bounded by its
// members' bytes, each member the plan needs written to its own temporary,
// checked against its file's size and SHA-256 and put in place; a member
// that fails lands from its own object instead. All of it runs on the
// fetch loop's thread: members are small files, whose decoding, hashing and
// writing cost little beside a link's rate, and the loop's own order then
// keeps each member's bytes in order without a hand-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "updater/fetch_stage.h"
#include "updater/pack_plan.h"

namespace norwen {

class PackDownload final : public FetchSink {
 public:
  PackDownload(FetchStage& stage, const UpdatePlan& plan, const PackFetch& fetch);

  // Submits the request, or ends at once (every member falling back) when
  // its address cannot be made.
  void start();

  void attempt_starts(Fetch& f) override;
  std::optional<Error> check_head(Fetch& f, const platform::HttpResponseHead& head) override;
  bool take(Fetch& f, std::string_view block) override;
  void transfer_ended(Fetch& f) override;
  void fetch_ended(Fetch& f, std::optional<Error> error) override;

 private:
  void start_decoding(std::uint64_t decoded_size);
  // Hands decoded bytes of the current frame to its members.
  bool take_decoded(std::string_view piece);
  void open_member();
  void close_member();
  // The member in progress is dropped: its temporary removed, its bytes
  // taken back.
  void abandon_member();
  void member_failed(std::size_t member, Error reason);

  FetchStage& stage_;
  const UpdatePlan& plan_;
  const PackFetch& pack_;
  Fetch fetch_;
  std::vector<bool> over_;  // per member: placed or handed to its own object

  // The attempt's place in the stream.
  std::size_t frame_ = 0;
  std::uint64_t frame_left_ = 0;  // compressed bytes of the frame still to come
  std::optional<platform::ZstdDecoder> decoder_;
  std::size_t member_ = 0;         // the member the decoded bytes belong to
  std::uint64_t member_left_ = 0;  // of its bytes
  bool member_open_ = false;
  bool writing_ = false;  // the member is written, not passed over
  std::string temp_name_;
  platform::OutputFile out_;
  std::optional<platform::Sha256> digest_;
  std::uint64_t written_ = 0;
  std::optional<Error> member_error_;  // why the member in progress cannot land
  std::optional<Error> error_;         // why the attempt failed
};

}  // namespace norwen
