// A file of the plan made by a binary patch: the patch object fetched into
// a temporary of its own (checked against its size and digest like any
// object) while a thread of its own applies it as it arrives, with the
// installed file as its base, straight into the file's temporary; the whole
// is then checked and placed as any fetched file is. Both files are mapped (platform/
// mapped_file.h), never read into memory: the decoder's history is the
// output itself, so nothing grows with the file but what the system pages.
// The decoder's reads of the installed file are guarded: another program
// that truncates it meanwhile fails the patch (the file falls back as from
// any failed patch), not the launcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "updater/fetch_stage.h"
#include "updater/update_plan.h"

namespace norwen {

class PatchApply final : public FetchSink {
 public:
  PatchApply(FetchStage& stage, const PlannedFile& planned, const PatchFromInstalled& step,
             std::size_t index);
  ~PatchApply() override;

  // Opens the installed file again (the one whose content was found, or
  // none), makes both temporaries and submits the patch's fetch. When that
  // fails the patch ends at once, through FetchStage::patch_ended.
  void start();

  std::size_t index() const { return index_; }
  const PlannedFile& planned() const { return planned_; }

  void attempt_starts(Fetch& f) override;
  bool take(Fetch& f, std::string_view block) override;
  void transfer_ended(Fetch& f) override;
  void fetch_ended(Fetch& f, std::optional<Error> error) override;

 private:
  // Keeps the patch's bytes in the run's partial store when it has one,
  // going on from what an earlier attempt kept there.
  bool take_partial();
  // At the first byte of an attempt's body: the partial cut to where the
  // body goes on and, for bytes from the first, its record written anew;
  // false, with the write error kept, when the cut fails.
  bool begin_partial(Fetch& f);
  void apply() noexcept;
  Status apply_checked();
  // The applier's: waits for patch bytes past `read` of attempt
  // `generation`; false when the patch is over (all read, or given up) or
  // another attempt began.
  bool wait_for_bytes(std::uint64_t read, std::uint64_t generation);
  // In the loop, once both the fetch and the applier are over.
  void end_if_done();
  // In the loop: the file placed, or the reason it was not.
  void end(std::optional<Error> reason);
  Error corrupt(const std::string& why) const;

  FetchStage& stage_;
  const PlannedFile& planned_;
  const PatchFromInstalled& step_;
  const std::size_t index_;
  const std::filesystem::path target_;
  std::string patch_temp_;  // the fetched patch
  std::string temp_name_;   // the file being made

  // The loop's.
  Fetch fetch_;
  std::string stem_;      // the patch's partial, when it keeps one
  bool fetched_ = false;  // the patch arrived whole and verified
  std::optional<platform::Sha256> patch_digest_;
  std::optional<Error> write_error_;
  bool fetch_over_ = false;
  std::optional<Error> fetch_error_;
  bool applied_ = false;  // the applier has reported its end
  std::thread applier_;

  // Shared, under mutex_: how far the current attempt has written the
  // patch, and how the fetch stands.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::uint64_t generation_ = 0;  // one per attempt
  std::uint64_t available_ = 0;
  bool complete_ = false;  // the fetch ended, the patch verified
  bool given_up_ = false;  // the fetch ended without it

  // Opened by start(); the patch written by the loop and read by the
  // applier as it arrives, the others the applier's until it reports.
  platform::UniqueFd base_;
  platform::PositionedFile patch_file_;
  platform::UniqueFd out_;
  std::optional<std::string> whole_digest_;  // the applier's
  std::optional<Error> apply_error_;         // the applier's
  std::atomic<std::uint64_t> counted_{0};    // this file's bytes in the tracker
};

}  // namespace norwen
