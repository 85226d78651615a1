// The fetch stage: runs every request of an update's plan, whole objects
// and chunks alike, through one engine on one thread: at most eight
// transfers in flight for the whole run, each request tried up to three
// times with the same pauses, the same status check and cut-off for long
// bodies, and progress taken back the same way when an attempt fails. What
// a request's bytes are for (a whole file's writer, a chunk of a build) is
// its sink.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "platform/http_engine.h"
#include "platform/positioned_file.h"
#include "platform/scratch_folder.h"
#include "updater/fetch_order.h"
#include "updater/fetch_request.h"
#include "updater/progress.h"
#include "updater/update_plan.h"
#include "updater/update_run.h"

namespace norwen {

// What a request's bytes are for. Called in the engine's loop only.
class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // One block of the body, within the expected length; answers false to
  // stop the transfer (the sink keeps why).
  virtual bool take(Fetch& f, std::string_view block) = 0;
  // Whether the transfer should wait before its next block.
  virtual bool holding(const Fetch&) const { return false; }
  // A success status has come: why its head will not do, or nothing.
  // It may say where the body starts (Fetch::body_from, Fetch::received).
  virtual std::optional<Error> check_head(Fetch&, const platform::HttpResponseHead&) {
    return std::nullopt;
  }
  // An attempt is about to start its transfer.
  virtual void attempt_starts(Fetch&) {}
  // The transfer has ended, as `f` records; the sink reports the attempt's
  // outcome with FetchStage::attempt_ended, now or later.
  virtual void transfer_ended(Fetch& f) = 0;
  // The request is over: done (nothing), or given up with its last error.
  virtual void fetch_ended(Fetch& f, std::optional<Error> error) = 0;
};

// A file that was to be built from chunks and is fetched whole instead, and
// why: which chunk, or which step, failed and how.
struct Fallback {
  std::string path;
  Error reason;
};

// What a build from chunks that failed leaves its file's whole download:
// the file it wrote, open, and how many of its first bytes are verified
// chunks in order, the object's own bytes.
struct BuildSeed {
  platform::PositionedFile file;
  std::uint64_t held = 0;
};

// The index time of each file placed, by its target's path text.
using PlacedTimes = std::unordered_map<std::string, std::uint64_t>;

struct FetchOutcome {
  std::optional<Error> first_error;  // of the file whose fetch failed first
  PlacedTimes placed;
  std::vector<Fallback> fallbacks;
};

// Sent when a file falls back: {"path":…,"reason":…}, the reason an error
// text.
inline constexpr std::string_view kFallbackEvent = "update-fallback";

class WholeRecord;
class ChunkBuild;
class PackDownload;
class PatchApply;
class PartialStore;

// At most this many patched files are fetched or applied at once: each
// applies on a thread of its own.
inline constexpr std::size_t kMaxPatches = 4;

class FetchStage {
 public:
  // With `partials`, what arrives of large objects is kept there when an
  // attempt fails, and what they hold is not fetched again.
  FetchStage(const UpdateRun& run, const UpdatePlan& plan, platform::HttpEngine& engine,
             ProgressTracker& tracker, const platform::ScratchFolder& temps,
             PartialStore* partials = nullptr);
  ~FetchStage();
  FetchStage(const FetchStage&) = delete;
  FetchStage& operator=(const FetchStage&) = delete;

  // Fetches and places every file of the plan; every file is tried, and
  // every fetch has ended when this returns.
  FetchOutcome run();

  // For the sinks, in the loop.
  // Makes `f` ready to start as soon as a slot is free.
  void submit(Fetch& f, FetchSink& sink);
  // The outcome of `f`'s attempt: done, or failed and then retried after
  // its pause while attempts are left and the error is worth it.
  void attempt_ended(Fetch& f, Status outcome);
  // Stops `f` for good, running or waiting for its retry: a running
  // transfer is aborted (its sink then sees it end), a waiting one ends now
  // with `error`.
  void drop(Fetch& f, const Error& error);

  // A whole download has ended: placed, or failed with `error`.
  void whole_ended(WholeRecord& record, std::optional<Error> error);
  // A build from chunks has ended: placed, or not, with the reason why.
  void build_ended(ChunkBuild& build, std::optional<Error> fallback_reason);
  // A pack's member, the plan's file `index`, is in place.
  void member_placed(std::size_t index, std::optional<std::uint64_t> mtime);
  // The plan's file `index` is fetched by its own object after all, for
  // `reason`, which the front end is told of.
  void fall_back(std::size_t index, Error reason);
  // A pack request is over; each of its members has been placed or has
  // fallen back.
  void pack_ended(PackDownload& pack);
  // A patched file has ended: placed, or not, with the reason why; then it
  // is built from chunks when the release has them and the install holds
  // any, else fetched whole.
  void patch_ended(PatchApply& patch, std::optional<Error> fallback_reason);

  const UpdateRun& run_inputs() const { return run_; }
  platform::HttpEngine& engine() { return engine_; }
  ProgressTracker& tracker() { return tracker_; }
  const platform::ScratchFolder& temps() const { return temps_; }
  // The run's partial store, or none.
  PartialStore* partials() { return partials_; }
  // A temporary name no other download of the run uses.
  std::string new_temp_name();
  // Whether a file's folder is there; made (with every folder above it) the
  // first time any file of it asks. Fails with "disk: <description>".
  Status make_folder(const std::filesystem::path& target);

 private:
  void start_more();
  void start_file(std::size_t index);
  void start_pack(std::size_t fetch);
  void copy_file(std::size_t index);
  void copy_installed();
  void make_empty(std::size_t index);
  void start_transfer(Fetch& f);
  void take_partial(WholeRecord& r);
  void ended(Fetch& f, std::optional<Error> error);
  void end_file(std::size_t index, const std::filesystem::path& target, std::optional<Error> error);
  bool busy(const std::filesystem::path& target) const;
  // The chunks a file is built from now: its plan's, or those found when
  // its patch failed; nothing once that has fallen back too.
  const ChunksFromInstalled* chunk_route(std::size_t index) const;
  // The route the plan's file `index` takes: its plan's step, or the one a
  // failed copy left it to.
  const FileStep& step_of(std::size_t index) const;
  // A copy from the install failed for `reason`: the file takes the route
  // the plan would have given it without the copy.
  void copy_failed(std::size_t index, Error reason);
  // Sends the update-fallback event and keeps the reason.
  void announce_fallback(const PlannedFile& planned, Error reason);

  const UpdateRun& run_;
  const UpdatePlan& plan_;
  platform::HttpEngine& engine_;
  ProgressTracker& tracker_;
  const platform::ScratchFolder& temps_;
  PartialStore* partials_;

  FetchQueue queue_;           // plan files not started
  std::deque<Fetch*> ready_;   // requests to start, in order
  std::size_t in_flight_ = 0;  // transfers running
  bool starting_ = false;
  bool rescan_ = false;
  std::uint64_t next_temp_ = 0;
  // Targets in progress, and folders made. Joined from the install folder
  // and checked relative paths, which come out in one spelling, so their
  // texts compare as the paths do.
  std::unordered_set<std::string> busy_targets_;
  std::unordered_set<std::string> made_folders_;
  std::unordered_map<Fetch*, platform::HttpTimerId> pausing_;  // waiting for a retry
  std::unique_ptr<ChunkBuild> build_;                          // at most one at a time
  std::size_t build_file_ = 0;                                 // its file in the plan
  // Ended builds, destroyed once the loop is out of their calls.
  std::vector<std::unique_ptr<ChunkBuild>> retired_;
  std::unordered_set<std::size_t> fallen_back_;       // plan files fetched whole after all
  std::vector<std::unique_ptr<PackDownload>> packs_;  // by plan pack, once started
  std::vector<std::unique_ptr<PackDownload>> retired_packs_;
  // Per plan file: 0 not ended, 1 in place, 2 failed.
  std::vector<std::uint8_t> ended_;
  std::vector<std::unique_ptr<PatchApply>> patches_;  // in progress, at most kMaxPatches
  std::vector<std::unique_ptr<PatchApply>> retired_patches_;
  std::unordered_set<std::size_t> patch_failed_;  // plan files whose patch failed
  // The chunk routes of files whose patch failed, found then.
  std::unordered_map<std::size_t, ChunksFromInstalled> patch_chunks_;
  // The routes of files whose copy from the install failed (see step_of).
  std::unordered_map<std::size_t, const FileStep*> rerouted_;
  // What failed builds verified, for their files' whole downloads.
  std::unordered_map<std::size_t, BuildSeed> seeds_;
  FetchOutcome outcome_;
  // Last: its threads are stopped before anything they report into goes.
  std::unique_ptr<class WholeDownloads> wholes_;
};

}  // namespace norwen
