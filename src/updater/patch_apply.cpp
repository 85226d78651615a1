#include "updater/patch_apply.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "base/ascii.h"
#include "platform/file_beneath.h"
#include "platform/mapped_file.h"
#include "platform/zstd_patch.h"
#include "updater/partial_store.h"
#include "updater/place_stage.h"

namespace norwen {
namespace {

// The patch is read back in pieces of this size: small, since one piece
// can make many MiB of the file, and the pages are let go of between
// pieces.
constexpr std::size_t kReadSize = 64 << 10;
// Every this many bytes made, the pages of both files leave the process's
// resident memory (they stay in the page cache and fault back in when the
// decoder looks back), so that a large file costs a bounded share of the
// machine's memory in this process however far it reaches.
constexpr std::uint64_t kReleaseEvery = 16 << 20;

}  // namespace

PatchApply::PatchApply(FetchStage& stage, const PlannedFile& planned,
                       const PatchFromInstalled& step, std::size_t index)
    : stage_(stage),
      planned_(planned),
      step_(step),
      index_(index),
      target_(stage.run_inputs().install_dir / planned.relative) {}

PatchApply::~PatchApply() {
  if (applier_.joinable()) applier_.join();
}

Error PatchApply::corrupt(const std::string& why) const {
  return Error(ErrorCode::corrupt, "patch of " + planned_.file.path + " does not apply: " + why);
}

void PatchApply::start() {
  const ManifestFile& file = planned_.file;
  // The patch applies only to the file whose content was found, unchanged
  // in size, reached without a link at its name.
  auto opened = platform::open_regular_file(target_);
  if (!opened || opened->identity != step_.source || opened->size != step_.source_size) {
    return end(Error(ErrorCode::disk,
                     file.path + ": the installed file changed since its content was read"));
  }
  base_ = std::move(opened->fd);
  const platform::ScratchFolder& temps = stage_.temps();
  auto address = stage_.run_inputs().file_address(step_.patch.sha256);
  if (!address) return end(std::move(address).error());
  fetch_.address = std::move(*address);
  fetch_.expected = step_.patch.size;
  fetch_.what = "patch of " + file.path;
  if (!take_partial()) {
    patch_temp_ = stage_.new_temp_name();
    auto patch = temps.create(patch_temp_);
    if (!patch) return end(platform::to_error(ErrorCode::disk, patch.error()));
    patch_file_ = platform::PositionedFile(std::move(*patch));
  }
  temp_name_ = stage_.new_temp_name();
  auto out = temps.create(temp_name_);
  if (!out) return end(platform::to_error(ErrorCode::disk, out.error()));
  out_ = std::move(*out);
  stage_.engine().await_post();
  try {
    applier_ = std::thread([this] { apply(); });
  } catch (...) {
    stage_.engine().post([] {});  // the post awaited above
    return end(Error(ErrorCode::disk, file.path + ": no thread to apply its patch on"));
  }
  stage_.submit(fetch_, *this);
}

bool PatchApply::take_partial() {
  PartialStore* store = stage_.partials();
  if (store == nullptr || fetch_.expected < kMinPartialBytes) return false;
  std::string stem = partial_stem(PartialKind::stream, fetch_.address, fetch_.expected);
  if (!store->claim(stem)) return false;
  const std::string name = PartialStore::data_name(stem);
  const PartialRecord* kept = store->find(stem);
  if (kept != nullptr && kept->kind == PartialKind::stream && !kept->validator.empty() &&
      kept->held > 0 && kept->held < fetch_.expected) {
    if (auto opened = store->folder().open_existing(name)) {
      patch_file_ = platform::PositionedFile(std::move(*opened));
      fetch_.resume_from = kept->held;
      fetch_.validator = kept->validator;
    }
  }
  if (!patch_file_.is_open()) {
    // The record goes first: it must never vouch for new bytes.
    store->forget(stem);
    auto made = store->folder().create(name);
    if (!made) {
      store->release(stem);
      return false;
    }
    patch_file_ = platform::PositionedFile(std::move(*made));
  }
  stem_ = std::move(stem);
  fetch_.resumable = true;
  return true;
}

bool PatchApply::begin_partial(Fetch& f) {
  if (stem_.empty()) return true;
  PartialStore& store = *stage_.partials();
  // The record goes first when the bytes start anew: it must never vouch
  // for new ones. Nothing past where the body goes on is the object's.
  if (f.body_from == 0) store.forget(stem_);
  if (auto cut = patch_file_.keep_first(f.body_from); !cut) {
    write_error_ = platform::to_error(ErrorCode::disk, cut.error());
    return false;
  }
  // Written before the first byte, so whatever is written is kept however
  // the process ends.
  if (f.body_from == 0 && f.keepable) store.begin_stream(stem_, f.address, f.expected, f.validator);
  return true;
}

// --- The loop's part: the patch object, checked as any object is, handed
// to the applier as it arrives.

void PatchApply::attempt_starts(Fetch&) {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    available_ = 0;
  }
  arrived_.notify_all();
}

bool PatchApply::take(Fetch& f, std::string_view block) {
  if (f.received == f.body_from && !begin_partial(f)) return false;
  if (f.received == f.body_from) {
    patch_digest_.emplace();
    // Going on from kept bytes: they are hashed first, as read back.
    std::vector<char> buffer(std::min<std::uint64_t>(kReadSize, f.body_from));
    for (std::uint64_t at = 0; at < f.body_from;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), f.body_from - at));
      auto got = patch_file_.read_at(at, std::span<char>(buffer.data(), want));
      if (!got || *got != want) {
        write_error_ = got ? Error(ErrorCode::disk, f.what + ": a kept part came short")
                           : platform::to_error(ErrorCode::disk, got.error());
        return false;
      }
      patch_digest_->update(buffer.data(), want);
      at += want;
    }
  }
  patch_digest_->update(block.data(), block.size());
  if (auto written = patch_file_.write_at(f.received, block); !written) {
    write_error_ = platform::to_error(ErrorCode::disk, written.error());
    return false;
  }
  {
    // Kept bytes of an earlier attempt lie before the first block.
    std::lock_guard lock(mutex_);
    available_ = f.received + block.size();
  }
  arrived_.notify_all();
  return true;
}

void PatchApply::transfer_ended(Fetch& f) {
  std::optional<Error> error = std::exchange(write_error_, std::nullopt);
  if (!error) error = transfer_error(f);
  if (!error) {
    if (!patch_digest_) patch_digest_.emplace();
    if (f.received != step_.patch.size ||
        !equals_ignoring_ascii_case(patch_digest_->finish(), step_.patch.sha256)) {
      error = corrupt_error(f.what);
    }
  }
  patch_digest_.reset();
  if (error) {
    // What arrived is kept for the next attempt unless it failed
    // verification or the server disowned it.
    const bool fresh = f.body_started && f.body_from == 0;
    const std::uint64_t held = f.body_started ? f.received : f.resume_from;
    const bool keep = error->code() != ErrorCode::corrupt && !f.restart &&
                      !(fresh && held < kMinPartialBytes) && held < f.expected && !stem_.empty() &&
                      (!f.body_started || f.keepable);
    f.resume_from = keep ? held : 0;
    if (!keep && !stem_.empty()) stage_.partials()->forget(stem_);
    return stage_.attempt_ended(f, std::move(*error));
  }
  fetched_ = true;
  stage_.attempt_ended(f, {});
}

void PatchApply::fetch_ended(Fetch&, std::optional<Error> error) {
  fetch_over_ = true;
  {
    std::lock_guard lock(mutex_);
    complete_ = !error;
    given_up_ = error.has_value();
  }
  arrived_.notify_all();
  fetch_error_ = std::move(error);
  end_if_done();
}

void PatchApply::end_if_done() {
  if (!fetch_over_ || !applied_) return;
  if (applier_.joinable()) applier_.join();
  if (fetch_error_) return end(std::move(*fetch_error_));
  if (apply_error_) return end(std::move(*apply_error_));
  const ManifestFile& file = planned_.file;
  if (const int error = out_.close(); error != 0) {
    return end(Error(ErrorCode::disk, file.path + ": " + platform::os_error(error).text()));
  }
  Status placed =
      place_file(stage_.temps(), temp_name_, target_, file, file.size, whole_digest_.value_or(""));
  if (!placed) return end(std::move(placed).error());
  stage_.tracker().files_done += 1;
  stage_.tracker().report(file.path, true);
  end(std::nullopt);
}

void PatchApply::end(std::optional<Error> reason) {
  (void)patch_file_.close();
  if (!patch_temp_.empty()) stage_.temps().remove(patch_temp_);
  if (!stem_.empty()) {
    // Kept only while the patch has not all arrived: applied, or failed to
    // apply, it is of no more use.
    if (!reason || fetched_) stage_.partials()->discard(stem_);
    stage_.partials()->release(stem_);
  }
  if (reason) {
    out_.reset();
    if (!temp_name_.empty()) stage_.temps().remove(temp_name_);
    stage_.tracker().take_back(counted_.exchange(0));
  }
  base_.reset();
  stage_.patch_ended(*this, std::move(reason));
}

// --- The applier's part.

void PatchApply::apply() noexcept {
  try {
    if (Status applied = apply_checked(); !applied) apply_error_ = std::move(applied).error();
  } catch (const std::exception& e) {
    apply_error_ = Error(ErrorCode::disk, planned_.file.path + ": " + e.what());
  }
  // Whatever went wrong, the patch is over only with its fetch: wait for it,
  // so that nothing the loop writes meets a file already let go of.
  {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return complete_ || given_up_; });
  }
  try {
    stage_.engine().post([this] {
      applied_ = true;
      end_if_done();
    });
  } catch (...) {
    std::terminate();  // as a writer thread does: the loop could not end
  }
}

bool PatchApply::wait_for_bytes(std::uint64_t read, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] {
    return generation_ != generation || given_up_ || complete_ || available_ > read;
  });
  return generation_ == generation && !given_up_ && available_ > read;
}

Status PatchApply::apply_checked() {
  const ManifestFile& file = planned_.file;
  auto base = platform::MappedFile::map(base_, step_.source_size);
  if (!base) return platform::to_error(ErrorCode::disk, base.error());
  // Sized and given its blocks first: the output is never written past the
  // file's size, and a full disk fails here.
  auto out = platform::MappedOutput::create(out_, file.size);
  if (!out) return platform::to_error(ErrorCode::disk, out.error());
  std::vector<char> buffer(kReadSize);
  // One pass per attempt of the fetch: a new attempt sends the patch from
  // its first byte again, and what an earlier one made is made again.
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    stage_.tracker().take_back(counted_.exchange(0));
    platform::ZstdPatchDecoder decoder(base->bytes(), out->bytes());
    platform::Sha256 whole;
    std::uint64_t read = 0;
    std::uint64_t hashed = 0;
    std::uint64_t released = 0;
    // Bytes that do not decode may be those of an attempt that fails: the
    // error counts only for a patch that arrived whole.
    std::optional<Error> failure;
    while (wait_for_bytes(read, generation)) {
      if (failure) {
        // Nothing more to decode; wait for the next attempt or the end.
        read = ~std::uint64_t{0};
        continue;
      }
      std::uint64_t available = 0;
      {
        std::lock_guard lock(mutex_);
        available = available_;
      }
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(available - read, buffer.size()));
      auto got = patch_file_.read_at(read, std::span<char>(buffer.data(), want));
      if (!got) return platform::to_error(ErrorCode::disk, got.error());
      if (*got == 0) return corrupt("the patch came short");
      read += *got;
      if (auto decoded = decoder.decode(std::string_view(buffer.data(), *got)); !decoded) {
        // Another program shrank the installed file: no attempt can mend it.
        if (decoder.base_changed()) {
          return Error(ErrorCode::disk, file.path + " changed while it was read");
        }
        failure = corrupt(decoded.error().text);
        continue;
      }
      // What the decoder has made is final: hashed and counted as it comes.
      const std::uint64_t made = decoder.decoded();
      whole.update(out->bytes().data() + hashed, made - hashed);
      counted_ += made - hashed;
      stage_.tracker().add_done(made - hashed, file.path);
      hashed = made;
      if (made - released >= kReleaseEvery) {
        out->release(0, made);
        base->release(0, step_.source_size);
        released = made;
      }
    }
    {
      std::lock_guard lock(mutex_);
      if (generation_ != generation) continue;
      if (given_up_) return {};  // the fetch's error is the reason
    }
    if (failure) return std::move(*failure);
    if (auto finished = decoder.finish(); !finished) return corrupt(finished.error().text);
    whole_digest_ = whole.finish();
    out->unmap();
    return {};
  }
}

}  // namespace norwen
