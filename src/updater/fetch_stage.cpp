#include "updater/fetch_stage.h"

#include <algorithm>
#include <system_error>

#include "base/ascii.h"
#include "base/json_text.h"
#include "platform/http_status.h"
#include "release/install_layout.h"
#include "release/release_layout.h"
#include "updater/chunk_build.h"
#include "updater/pack_fetch.h"
#include "updater/partial_store.h"
#include "updater/patch_apply.h"
#include "updater/place_stage.h"
#include "updater/route_cost.h"
#include "updater/whole_download.h"

namespace norwen {

namespace fs = std::filesystem;

namespace {

// "bytes <first>-<last>/<length>" for exactly the rest of a stream of
// `length` bytes from `first`.
bool is_rest_of(std::string_view range, std::uint64_t first, std::uint64_t length) {
  const std::string want = "bytes " + std::to_string(first) + "-" + std::to_string(length - 1) +
                           "/" + std::to_string(length);
  return equals_ignoring_ascii_case(range, want);
}

// What a response says about resuming `f`: whether its bytes may be kept
// (a validator to ask again with, and the bytes as the server holds them,
// not content-coded), and where its body starts. False stops the transfer:
// a 416, or a 206 for other bytes than asked, restarts from zero.
bool take_resume_head(Fetch& f, const platform::HttpResponseHead& head) {
  const auto coding = head.header("Content-Encoding");
  const bool coded = coding && !coding->empty() && !equals_ignoring_ascii_case(*coding, "identity");
  std::string validator;
  // If-Range takes only a strong tag; a weak one falls back to the date.
  if (auto tag = head.header("ETag"); tag && !tag->empty() && !tag->starts_with("W/")) {
    validator = std::string(*tag);
  } else if (auto date = head.header("Last-Modified"); date && !date->empty()) {
    validator = std::string(*date);
  }
  if (f.resume_from > 0) {
    if (head.status == 416) {
      f.restart = true;
      return false;
    }
    if (head.status == 206) {
      const auto range = head.header("Content-Range");
      if (coded || !range || !is_rest_of(*range, f.resume_from, f.expected) ||
          (!validator.empty() && validator != f.validator)) {
        f.restart = true;
        return false;
      }
      f.body_from = f.resume_from;
      f.received = f.resume_from;
      validator = f.validator;
    }
  }
  f.keepable = head.status / 100 == 2 && !coded && !validator.empty();
  f.validator = std::move(validator);
  return true;
}

}  // namespace

// One file fetched whole: its download, and the sink of its request.
class WholeRecord final : public WholeDownload, public FetchSink {
 public:
  WholeRecord(FetchStage& stage, FileWriter& files) : stage_(stage), writer_(files) {}

  std::size_t index = 0;  // of its file in the plan

  void attempt_starts(Fetch& f) override {
    f.resumable = store != nullptr;
    hand_off.write_failed = false;
    hand_off.wire_arrived = 0;
    hand_off.queued = 0;
    hand_off.held = false;
    writer.outcome.reset();
    writer.placed_mtime.reset();
    loop.handed_over = stage_.run_inputs().clock.now();
    writer_.start(*this);
  }

  bool take(Fetch& f, std::string_view block) override {
    if (hand_off.write_failed) return false;  // the writer has the error
    if (compressed && store != nullptr && !copy_wire(f, block)) return false;
    hand_off.transfer.store(f.transfer, std::memory_order_relaxed);
    writer_.write(*this, block);
    // On a slow link a buffer fills slowly. What has arrived goes to the
    // writer at least once per progress interval, so that bytes are hashed,
    // written and counted at the pace of the events, not of whole buffers.
    const UpdateRun& run = stage_.run_inputs();
    const auto now = run.clock.now();
    if (now - loop.handed_over >= run.options.progress_interval) {
      writer_.hand_over(*this);
      loop.handed_over = now;
    }
    return true;
  }

  bool holding(const Fetch&) const override { return FileWriter::holding(*this); }

  // A seeded request asked for the rest: a 206 for exactly that goes on
  // from the seed, a 200 is taken from its first byte, anything else
  // starts again without the seed.
  std::optional<Error> check_head(Fetch& f, const platform::HttpResponseHead& head) override {
    if (seed_held == 0 || head.status != 206) return std::nullopt;
    const auto coding = head.header("Content-Encoding");
    const auto range = head.header("Content-Range");
    if ((coding && !coding->empty() && !equals_ignoring_ascii_case(*coding, "identity")) ||
        !range || !is_rest_of(*range, seed_held, f.expected)) {
      f.restart = true;
      return Error(ErrorCode::network, "a range other than asked for " + f.what);
    }
    f.body_from = seed_held;
    f.received = seed_held;
    return std::nullopt;
  }

  // Writes a kept compressed object's block to its wire copy as it
  // arrives; false, with the loop's error, when that fails.
  bool copy_wire(Fetch& f, std::string_view block) {
    Result<void, platform::OsError> copied;
    if (f.received == f.body_from) copied = open_partial_data(*this, hand_off.wire, f.body_from);
    if (copied) copied = hand_off.wire.write(block);
    if (!copied) {
      f.error = platform::to_error(ErrorCode::disk, copied.error());
      return false;
    }
    hand_off.wire_arrived.store(f.received + block.size(), std::memory_order_release);
    return true;
  }

  // The transfer's turn ends here; its file is placed on the writer while
  // the next transfer runs.
  void transfer_ended(Fetch&) override { writer_.transfer_ended(*this); }

  // In the loop, once the writer has ended the attempt.
  void writer_done() {
    Status outcome;
    if (writer.outcome) outcome = std::move(*writer.outcome);
    writer.outcome.reset();
    loop.fetch.resume_from = writer.kept;
    // A seed that the server disowned, or that made a file that did not
    // verify, is of no more use: nothing says which of its bytes were bad.
    if (seed_held > 0 &&
        (loop.fetch.restart || (!outcome && outcome.error().code() == ErrorCode::corrupt))) {
      drop_seed();
    }
    if (outcome) {
      stage_.tracker().files_done += 1;
      stage_.tracker().report(file->path, true);
    }
    stage_.attempt_ended(loop.fetch, std::move(outcome));
  }

  void fetch_ended(Fetch&, std::optional<Error> error) override {
    stage_.whole_ended(*this, std::move(error));
  }

  // Has the rest asked for, after the first `held` bytes that `file` holds.
  void take_seed(platform::PositionedFile built, std::uint64_t held) {
    seed = std::move(built);
    seed_held = held;
    loop.fetch.range = "bytes=" + std::to_string(held) + "-";
  }

  void drop_seed() {
    (void)seed.close();
    seed_held = 0;
    loop.fetch.range.clear();
    // The build's partial holds the same bytes.
    if (PartialStore* partials = stage_.partials()) {
      const std::string build =
          partial_stem(PartialKind::build, to_lower_ascii(file->sha256), file->size);
      if (partials->claim(build)) {
        partials->discard(build);
        partials->release(build);
      }
    }
  }

 private:
  FetchStage& stage_;
  FileWriter& writer_;
};

// The writer threads of the whole-file downloads, and their records.
class WholeDownloads {
 public:
  WholeDownloads(FetchStage& stage, const UpdateRun& run)
      : stage_(stage),
        writer_(run.hash_block, stage.tracker(), stage.engine(), stage.temps(),
                [](WholeDownload& d) { static_cast<WholeRecord&>(d).writer_done(); }) {}

  WholeRecord& add() { return *live_.emplace_back(std::make_unique<WholeRecord>(stage_, writer_)); }
  // Ends the life of `r` once the loop is out of its calls.
  void retire(WholeRecord& r) {
    auto it =
        std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return p.get() == &r; });
    if (it == live_.end()) return;
    retired_.push_back(std::move(*it));
    *it = std::move(live_.back());
    live_.pop_back();
  }
  // Before the loop waits: hands the writers what is queued, and lets the
  // ended records go. A transfer that has stalled hands over what it has
  // gathered once a progress interval has passed, as one that goes on
  // does: what has arrived is written, and so kept if the process is
  // killed during the stall.
  void before_wait() {
    const UpdateRun& run = stage_.run_inputs();
    const auto now = run.clock.now();
    for (auto& r : live_) {
      if (now - r->loop.handed_over < run.options.progress_interval) continue;
      writer_.hand_over(*r);
      r->loop.handed_over = now;
    }
    writer_.flush();
    retired_.clear();
  }

 private:
  FetchStage& stage_;
  std::vector<std::unique_ptr<WholeRecord>> live_;  // at most eight: the downloads in progress
  std::vector<std::unique_ptr<WholeRecord>> retired_;
  // Last: its threads are stopped before the records they write go.
  FileWriter writer_;
};

namespace {

// The fetch queue's view of the plan: sizes, and what each file fetched
// whole brings.
std::vector<FetchQueue::Item> queue_items(const UpdatePlan& plan) {
  std::vector<FetchQueue::Item> items;
  items.reserve(plan.files.size());
  for (const PlannedFile& planned : plan.files) {
    FetchQueue::Item& item = items.emplace_back();
    item.size = planned.file.size;
    if (const auto* compressed = std::get_if<CompressedObject>(&planned.step)) {
      item.lane_bytes = compressed->size;
    } else if (std::holds_alternative<WholeObject>(planned.step)) {
      item.lane_bytes = planned.file.size;
    } else if (const auto* patched = std::get_if<PatchFromInstalled>(&planned.step)) {
      // One transfer too: a large patch travels beside the small files.
      item.lane_bytes = patched->patch.size;
    }
  }
  return items;
}

std::uint64_t whole_bytes(const ManifestFile& file) {
  return file.zstd.value_or(file.size);
}

}  // namespace

FetchStage::FetchStage(const UpdateRun& run, const UpdatePlan& plan, platform::HttpEngine& engine,
                       ProgressTracker& tracker, const platform::ScratchFolder& temps,
                       PartialStore* partials)
    : run_(run),
      plan_(plan),
      engine_(engine),
      tracker_(tracker),
      temps_(temps),
      partials_(partials != nullptr && partials->is_open() ? partials : nullptr),
      queue_(queue_items(plan), run.options.link) {
  ended_.assign(plan_.files.size(), 0);
  packs_.resize(plan_.packs.size());
  wholes_ = std::make_unique<WholeDownloads>(*this, run);
}

FetchStage::~FetchStage() {
  engine_.set_before_wait(nullptr);
  retired_.clear();
  retired_packs_.clear();
  packs_.clear();
  retired_patches_.clear();
  patches_.clear();
  build_.reset();
  wholes_.reset();
}

FetchOutcome FetchStage::run() {
  engine_.set_before_wait([this] {
    wholes_->before_wait();
    retired_.clear();
    retired_packs_.clear();
    retired_patches_.clear();
  });
  copy_installed();
  start_more();
  engine_.run();
  engine_.set_before_wait(nullptr);
  return std::move(outcome_);
}

std::string FetchStage::new_temp_name() {
  return temporary_name(next_temp_++);
}

Status FetchStage::make_folder(const fs::path& target) {
  // Most files share their folder with others; each is made (or found) once.
  std::string folder = target.parent_path().native();
  if (made_folders_.contains(folder)) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error(ErrorCode::disk, ec.message());
  made_folders_.insert(std::move(folder));
  return {};
}

bool FetchStage::busy(const fs::path& target) const {
  return busy_targets_.contains(target.native());
}

// Starts transfers while fewer than eight are running: first the requests
// ready to go (new attempts after their pause, the chunks of a build), then
// the plan's files in the queue's order (fetch_order.h). A file keeps its target from its start
// until it has been placed or has failed, and a queued one waits while another holds its target, so
// that two entries of one path never race; a file to be built from chunks waits while another build
// runs.
void FetchStage::start_more() {
  // Ending a file calls back into here; the outer call then rescans.
  if (starting_) {
    rescan_ = true;
    return;
  }
  starting_ = true;
  const auto drain = [this] {
    while (!ready_.empty() && in_flight_ < kMaxInFlight) {
      Fetch* f = ready_.front();
      ready_.pop_front();
      start_transfer(*f);
    }
  };
  do {
    rescan_ = false;
    drain();
    const auto can_start = [this](std::size_t index) {
      const PlannedFile& planned = plan_.files[index];
      const bool own = fallen_back_.contains(index);
      // A copy waits for its source to end.
      const auto* copy = own ? nullptr : std::get_if<CopyOf>(&planned.step);
      if (copy != nullptr && !planned.refused && ended_[copy->source] == 0) return false;
      const bool patched = std::holds_alternative<PatchFromInstalled>(step_of(index)) &&
                           !patch_failed_.contains(index);
      const bool chunked = !patched && chunk_route(index) != nullptr;
      return planned.refused ||
             (!busy(run_.install_dir / planned.relative) && !(chunked && build_ != nullptr) &&
              !(patched && patches_.size() >= kMaxPatches));
    };
    while (in_flight_ < kMaxInFlight) {
      const std::optional<std::size_t> index = queue_.take(can_start);
      if (!index) break;
      const PlannedFile& planned = plan_.files[*index];
      const bool own = fallen_back_.contains(*index) || planned.refused;
      if (const auto* member = std::get_if<PackMember>(&planned.step); member && !own) {
        // The pack's first member in the order starts it for all of them,
        // so small files land first as they would one by one.
        start_pack(member->fetch);
      } else if (std::holds_alternative<CopyOf>(planned.step) && !own) {
        copy_file(*index);
      } else if (std::holds_alternative<EmptyFile>(planned.step) && !own) {
        make_empty(*index);
      } else {
        start_file(*index);
      }
      drain();
    }
  } while (rescan_);
  starting_ = false;
}

void FetchStage::start_file(std::size_t index) {
  const PlannedFile& planned = plan_.files[index];
  if (planned.refused) return end_file(index, {}, *planned.refused);
  fs::path target = run_.install_dir / planned.relative;
  busy_targets_.insert(target.native());
  if (const auto* patched = std::get_if<PatchFromInstalled>(&step_of(index));
      patched != nullptr && !patch_failed_.contains(index)) {
    PatchApply& patch =
        *patches_.emplace_back(std::make_unique<PatchApply>(*this, planned, *patched, index));
    return patch.start();
  }
  if (const ChunksFromInstalled* chunked = chunk_route(index)) {
    build_file_ = index;
    build_ = std::make_unique<ChunkBuild>(*this, planned, *chunked);
    return build_->start();
  }
  if (Status made = make_folder(target); !made) {
    return end_file(index, target, std::move(made).error());
  }
  auto address = run_.file_address(planned.file.sha256);
  if (!address) return end_file(index, target, std::move(address).error());
  // A build, a patch, a pack member or a copy that fell back fetches the
  // file whole, as a plan without them would have.
  const bool own_step = std::holds_alternative<WholeObject>(planned.step) ||
                        std::holds_alternative<CompressedObject>(planned.step);
  const FileStep step = own_step ? planned.step : whole_step(planned.file);
  const auto* compressed = std::get_if<CompressedObject>(&step);
  WholeRecord& r = wholes_->add();
  r.index = index;
  r.file = &planned.file;
  r.compressed = compressed != nullptr;
  r.target = std::move(target);
  r.temp_name = new_temp_name();
  Fetch& f = r.loop.fetch;
  f.address = std::move(*address);
  // The form lies beside the raw object (release_layout.h): the address
  // has no query, so the suffix ends its path.
  if (compressed) f.address += kZstdSuffix;
  f.expected = compressed ? compressed->size : planned.file.size;
  f.what = planned.file.path;
  if (auto seed = seeds_.extract(index)) {
    // The raw object's bytes are the file's: a build's verified run spares
    // them, unless the whole compressed form costs less than the rest.
    const std::uint64_t rest = planned.file.size - seed.mapped().held;
    if (!compressed ||
        cheaper(RouteCost{1, rest}, RouteCost{1, compressed->size}, run_.options.link)) {
      if (compressed) {
        r.compressed = false;
        f.address.resize(f.address.size() - kZstdSuffix.size());
        f.expected = planned.file.size;
      }
      r.take_seed(std::move(seed.mapped().file), seed.mapped().held);
      return submit(f, r);
    }
  }
  take_partial(r);
  submit(f, r);
}

// Lets `r` keep its stream in a partial, and go on from what one holds.
void FetchStage::take_partial(WholeRecord& r) {
  Fetch& f = r.loop.fetch;
  if (partials_ == nullptr || f.expected < kMinPartialBytes) return;
  std::string stem = partial_stem(PartialKind::stream, f.address, f.expected);
  if (!partials_->claim(stem)) return;
  r.store = partials_;
  r.stem = std::move(stem);
  const PartialRecord* kept = partials_->find(r.stem);
  if (kept == nullptr) return;
  if (kept->kind != PartialKind::stream || kept->validator.empty() || kept->held == 0 ||
      kept->held >= f.expected || kept->shown > r.file->size) {
    // Of no use: the first attempt writes over it.
    if (partials_->counted(r.stem)) tracker_.take_back(kept->shown);
    return;
  }
  f.resume_from = kept->held;
  f.validator = kept->validator;
  r.writer.counted = kept->shown;
  // Counted when the run started, unless the plan had not foreseen it.
  if (const std::uint64_t late = partials_->count_shown(r.stem)) tracker_.add_done(late, f.what);
}

void FetchStage::start_pack(std::size_t fetch) {
  const PackFetch& pack = plan_.packs[fetch];
  // Its members leave the queue; each ends as it lands or falls back.
  queue_.take_all([&](std::size_t index) {
    const auto* member = std::get_if<PackMember>(&plan_.files[index].step);
    return member != nullptr && member->fetch == fetch && !fallen_back_.contains(index);
  });
  for (const PackFetch::Member& m : pack.members) {
    if (m.file != PackFetch::kNone) {
      busy_targets_.insert((run_.install_dir / plan_.files[m.file].relative).native());
    }
  }
  packs_[fetch] = std::make_unique<PackDownload>(*this, plan_, pack);
  packs_[fetch]->start();
}

// Copies a file from the placed file of the same content, on the loop: the
// copies of one content are few, and most are small files.
void FetchStage::copy_file(std::size_t index) {
  const PlannedFile& planned = plan_.files[index];
  const std::size_t source = std::get<CopyOf>(planned.step).source;
  if (ended_[source] != 1) {
    return fall_back(index, Error(ErrorCode::network,
                                  plan_.files[source].file.path + " did not arrive to copy from"));
  }
  fs::path target = run_.install_dir / planned.relative;
  busy_targets_.insert(target.native());
  if (Status made = make_folder(target); !made) {
    return end_file(index, target, std::move(made).error());
  }
  std::optional<std::uint64_t> mtime;
  Status copied =
      place_copy(temps_, new_temp_name(), run_.install_dir / plan_.files[source].relative, target,
                 planned.file, tracker_, mtime);
  if (!copied) {
    busy_targets_.erase(target.native());
    return fall_back(index, std::move(copied).error());
  }
  if (mtime) outcome_.placed.insert_or_assign(target.native(), *mtime);
  tracker_.files_done += 1;
  tracker_.report(planned.file.path, true);
  end_file(index, target, std::nullopt);
}

// Copies every file the plan takes from an installed file before anything
// else of the run starts: its source may be a file that the run replaces,
// or one of the obsolete files deleted after this stage. Every source is
// read into its temporary before the first copy is placed, so files that
// trade places read each other's old bytes. On the loop, before any
// transfer: a local copy runs at disk speed.
void FetchStage::copy_installed() {
  struct Staged {
    std::size_t index = 0;
    fs::path target;
    std::string temp;
    CopiedFile copy;
  };
  std::vector<Staged> staged;
  std::vector<std::pair<std::size_t, Error>> failed;
  const auto copied_here = [this](std::size_t index) {
    const PlannedFile& planned = plan_.files[index];
    return !planned.refused && std::holds_alternative<CopyFromInstalled>(planned.step);
  };
  queue_.take_all(copied_here);
  // Nothing else starts, and so nothing is placed, until every copy is.
  starting_ = true;
  for (std::size_t index = 0; index < plan_.files.size(); ++index) {
    if (!copied_here(index)) continue;
    const PlannedFile& planned = plan_.files[index];
    fs::path target = run_.install_dir / planned.relative;
    busy_targets_.insert(target.native());
    if (Status made = make_folder(target); !made) {
      end_file(index, target, std::move(made).error());
      continue;
    }
    if (auto flaw = unplaceable(target)) {
      end_file(index, target, std::move(*flaw));
      continue;
    }
    std::string temp = new_temp_name();
    auto copy = copy_to_temporary(
        temps_, temp, run_.install_dir / std::get<CopyFromInstalled>(planned.step).source,
        planned.file, nullptr);
    if (!copy) {
      failed.emplace_back(index, std::move(copy).error());
      continue;
    }
    staged.push_back({index, std::move(target), std::move(temp), std::move(*copy)});
  }
  const auto place = [&](Staged& s) {
    const ManifestFile& file = plan_.files[s.index].file;
    if (Status placed = place_file(temps_, s.temp, s.target, file, s.copy.written, s.copy.digest);
        !placed) {
      temps_.remove(s.temp);
      // A source that changed since the index saw it does not fail the
      // file; a target that cannot be replaced would fail any route.
      if (placed.error().code() == ErrorCode::corrupt) {
        failed.emplace_back(s.index, std::move(placed).error());
      } else {
        end_file(s.index, s.target, std::move(placed).error());
      }
      return;
    }
    if (s.copy.mtime) outcome_.placed.insert_or_assign(s.target.native(), *s.copy.mtime);
    tracker_.done_bytes += file.size;
    tracker_.files_done += 1;
    tracker_.report(file.path, true);
    end_file(s.index, s.target, std::nullopt);
  };
  for (Staged& s : staged) place(s);
  for (auto& [index, reason] : failed) copy_failed(index, std::move(reason));
  starting_ = false;
}

void FetchStage::make_empty(std::size_t index) {
  const PlannedFile& planned = plan_.files[index];
  fs::path target = run_.install_dir / planned.relative;
  busy_targets_.insert(target.native());
  if (Status made = make_folder(target); !made) {
    return end_file(index, target, std::move(made).error());
  }
  std::optional<std::uint64_t> mtime;
  if (Status placed = place_empty(temps_, new_temp_name(), target, planned.file, mtime); !placed) {
    return end_file(index, target, std::move(placed).error());
  }
  if (mtime) outcome_.placed.insert_or_assign(target.native(), *mtime);
  tracker_.files_done += 1;
  tracker_.report(planned.file.path, true);
  end_file(index, target, std::nullopt);
}

void FetchStage::member_placed(std::size_t index, std::optional<std::uint64_t> mtime) {
  const PlannedFile& planned = plan_.files[index];
  const fs::path target = run_.install_dir / planned.relative;
  if (mtime) outcome_.placed.insert_or_assign(target.native(), *mtime);
  end_file(index, target, std::nullopt);
}

void FetchStage::fall_back(std::size_t index, Error reason) {
  const PlannedFile& planned = plan_.files[index];
  busy_targets_.erase((run_.install_dir / planned.relative).native());
  // The file joins the whole downloads in its place by size; a player
  // never ends worse off than without chunks, packs or copies.
  announce_fallback(planned, std::move(reason));
  fallen_back_.insert(index);
  queue_.put_back(index, whole_bytes(planned.file));
  start_more();
}

void FetchStage::pack_ended(PackDownload& pack) {
  for (auto& p : packs_) {
    if (p.get() == &pack) retired_packs_.push_back(std::move(p));
  }
  start_more();
}

void FetchStage::submit(Fetch& f, FetchSink& sink) {
  f.sink = &sink;
  ready_.push_back(&f);
}

void FetchStage::start_transfer(Fetch& f) {
  FetchSink& sink = *f.sink;
  ++in_flight_;
  f.running = true;
  f.new_attempt();
  sink.attempt_starts(f);
  platform::HttpTransferCallbacks callbacks;
  // These run inside libcurl's callbacks; the engine turns what they throw
  // into a failure of the transfer.
  callbacks.on_head = [&f, &sink](const platform::HttpResponseHead& head) {
    if (f.resumable && !take_resume_head(f, head)) return false;
    if (!platform::http_success(head.status)) {
      f.error = Error(ErrorCode::network,
                      "HTTP " + platform::http_status_text(head.status) + " for " + f.what);
      return false;
    }
    if (auto refused = sink.check_head(f, head)) {
      f.error = std::move(*refused);
      return false;
    }
    f.body_started = true;
    return true;
  };
  callbacks.on_data = [&f, &sink](std::string_view block) {
    // A body longer than expected cannot verify; cutting it off at once
    // keeps a wrong server from filling the disk through one request.
    if (block.size() > f.expected - f.received) {
      f.error = corrupt_error(f.what);
      return false;
    }
    if (!sink.take(f, block)) return false;
    f.received += block.size();
    return true;
  };
  callbacks.hold = [&f, &sink] { return sink.holding(f); };
  callbacks.on_done = [this, &f, &sink](const std::optional<platform::HttpFailure>& failure) {
    f.failure = failure;
    f.running = false;
    --in_flight_;
    sink.transfer_ended(f);
    start_more();
  };
  platform::HttpRequest request{.url = f.address};
  if (f.resumable) {
    request.response_headers = {"ETag", "Last-Modified", "Content-Range", "Content-Encoding"};
    if (f.resume_from > 0) {
      request.headers = {{"Range", "bytes=" + std::to_string(f.resume_from) + "-"},
                         {"If-Range", f.validator}};
    }
  } else if (!f.range.empty()) {
    request.headers.emplace_back("Range", f.range);
    request.response_headers.emplace_back("Content-Range");
  }
  f.transfer = engine_.add_transfer(std::move(request), std::move(callbacks));
}

void FetchStage::attempt_ended(Fetch& f, Status outcome) {
  if (f.restart) {
    // The held bytes are gone (the sink has dropped them); what the server
    // said about them costs no attempt.
    f.resume_from = 0;
    f.validator.clear();
    ready_.push_back(&f);
    return start_more();
  }
  if (outcome) return ended(f, std::nullopt);
  Error error = std::move(outcome).error();
  if (!worth_retrying(error)) return ended(f, std::move(error));
  const auto pause = retry_pause(run_.options.retry_wait_unit, f.attempt);
  pausing_[&f] = engine_.add_timer(pause, [this, &f, error = std::move(error)]() mutable {
    pausing_.erase(&f);
    if (++f.attempt >= kMaxAttempts) return ended(f, std::move(error));
    ready_.push_back(&f);
    start_more();
  });
}

void FetchStage::ended(Fetch& f, std::optional<Error> error) {
  f.sink->fetch_ended(f, std::move(error));
}

void FetchStage::drop(Fetch& f, const Error& error) {
  if (f.running) {
    engine_.abort(f.transfer);
    return;
  }
  if (auto it = pausing_.find(&f); it != pausing_.end()) {
    engine_.cancel_timer(it->second);
    pausing_.erase(it);
    return ended(f, error);
  }
  if (auto it = std::find(ready_.begin(), ready_.end(), &f); it != ready_.end()) {
    ready_.erase(it);
    return ended(f, error);
  }
}

void FetchStage::whole_ended(WholeRecord& record, std::optional<Error> error) {
  if (!error && record.writer.placed_mtime) {
    // Downloads of one target never overlap, so the last one placed is the
    // one on disk.
    outcome_.placed.insert_or_assign(record.target.native(), *record.writer.placed_mtime);
  }
  const std::size_t index = record.index;
  const fs::path target = record.target;
  if (record.store != nullptr) partials_->release(record.stem);
  wholes_->retire(record);
  end_file(index, target, std::move(error));
}

void FetchStage::build_ended(ChunkBuild& build, std::optional<Error> fallback_reason) {
  const std::size_t index = build_file_;
  const PlannedFile& planned = plan_.files[index];
  busy_targets_.erase((run_.install_dir / planned.relative).native());
  if (build_.get() == &build) retired_.push_back(std::move(build_));
  if (fallback_reason) {
    if (auto seed = build.take_seed()) seeds_.insert_or_assign(index, std::move(*seed));
    return fall_back(index, std::move(*fallback_reason));
  }
  end_file(index, {}, std::nullopt);
}

void FetchStage::patch_ended(PatchApply& patch, std::optional<Error> fallback_reason) {
  const std::size_t index = patch.index();
  const PlannedFile& planned = plan_.files[index];
  busy_targets_.erase((run_.install_dir / planned.relative).native());
  if (auto it = std::find_if(patches_.begin(), patches_.end(),
                             [&](const auto& p) { return p.get() == &patch; });
      it != patches_.end()) {
    retired_patches_.push_back(std::move(*it));
    patches_.erase(it);
  }
  if (!fallback_reason) return end_file(index, {}, std::nullopt);
  announce_fallback(planned, std::move(*fallback_reason));
  patch_failed_.insert(index);
  // Next the chunks, when the release lists them and the installed file
  // holds any: cut only now, since a patch that applies needs no cut.
  const auto& step = std::get<PatchFromInstalled>(step_of(index));
  if (!step.chunks.empty() && step.params && plan_.find_chunks) {
    std::optional<InstalledChunks> found =
        plan_.find_chunks(planned.file, planned.relative, *step.params, step.chunks);
    if (found && found->reused_bytes > 0) {
      patch_chunks_.insert_or_assign(index, ChunksFromInstalled{step.chunks, std::move(*found)});
    }
  }
  queue_.put_back(index, patch_chunks_.contains(index) ? 0 : whole_bytes(planned.file));
  start_more();
}

const ChunksFromInstalled* FetchStage::chunk_route(std::size_t index) const {
  if (fallen_back_.contains(index)) return nullptr;
  if (const auto* chunked = std::get_if<ChunksFromInstalled>(&step_of(index))) {
    return chunked;
  }
  if (const auto it = patch_chunks_.find(index); it != patch_chunks_.end()) return &it->second;
  return nullptr;
}

const FileStep& FetchStage::step_of(std::size_t index) const {
  const auto it = rerouted_.find(index);
  return it != rerouted_.end() ? *it->second : plan_.files[index].step;
}

void FetchStage::copy_failed(std::size_t index, Error reason) {
  const PlannedFile& planned = plan_.files[index];
  const auto& copy = std::get<CopyFromInstalled>(planned.step);
  const FileStep* otherwise = copy.otherwise ? &copy.otherwise->step : nullptr;
  const auto* patched = otherwise ? std::get_if<PatchFromInstalled>(otherwise) : nullptr;
  if (patched == nullptr &&
      (otherwise == nullptr || !std::holds_alternative<ChunksFromInstalled>(*otherwise))) {
    return fall_back(index, std::move(reason));
  }
  busy_targets_.erase((run_.install_dir / planned.relative).native());
  announce_fallback(planned, std::move(reason));
  rerouted_.emplace(index, otherwise);
  // As the plan would have queued it: a patch is one transfer, a build none.
  queue_.put_back(index, patched != nullptr ? patched->patch.size : 0);
  start_more();
}

void FetchStage::announce_fallback(const PlannedFile& planned, Error reason) {
  std::string payload = "{\"path\":";
  append_json_string(payload, planned.file.path, InvalidUtf8::replace);
  payload += ",\"reason\":";
  append_json_string(payload, reason.text(), InvalidUtf8::replace);
  payload += '}';
  try {
    run_.app.emit(kFallbackEvent, payload);
  } catch (...) {
    // As with progress: a lost event changes nothing.
  }
  outcome_.fallbacks.push_back({planned.file.path, std::move(reason)});
}

void FetchStage::end_file(std::size_t index, const fs::path& target, std::optional<Error> error) {
  ended_[index] = error ? 2 : 1;
  queue_.ended(index);
  const ManifestFile& file = plan_.files[index].file;
  if (!error && partials_ != nullptr && file.size >= kMinPartialBytes) {
    // Landed: nothing kept for it is of use any more, whichever way it came.
    if (auto address = run_.file_address(file.sha256)) {
      const FilePartials stems = file_partials(file, *address);
      for (const std::string* stem : {&stems.whole, &stems.compressed, &stems.build}) {
        if (!stem->empty() && partials_->claim(*stem)) {
          partials_->discard(*stem);
          partials_->release(*stem);
        }
      }
    }
  }
  if (error && !outcome_.first_error) outcome_.first_error = std::move(error);
  if (!target.empty()) busy_targets_.erase(target.native());
  start_more();
}

}  // namespace norwen
