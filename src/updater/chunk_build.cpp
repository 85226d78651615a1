#include "updater/chunk_build.h"

#include <algorithm>
#include <span>

#include "base/ascii.h"
#include "platform/file_beneath.h"
#include "release/release_layout.h"
#include "updater/partial_store.h"
#include "updater/place_stage.h"

namespace norwen {
namespace {

// Copies from the disk go through one buffer of this size.
constexpr std::size_t kCopyBuffer = 1 << 20;

}  // namespace

ChunkBuild::ChunkBuild(FetchStage& stage, const PlannedFile& planned,
                       const ChunksFromInstalled& step)
    : stage_(stage),
      planned_(planned),
      step_(step),
      target_(stage.run_inputs().install_dir / planned.relative) {
  spare_decoders_.reserve(kSpareDecoders);
}

ChunkBuild::~ChunkBuild() {
  if (assembler_.joinable()) assembler_.join();
}

void ChunkBuild::start() {
  const ManifestFile& file = planned_.file;
  // Copies come only from the file that was cut: the same file, unchanged
  // in size, reached without a link at its name.
  auto opened = platform::open_regular_file(target_);
  if (!opened || opened->identity != step_.found.source ||
      opened->size != step_.found.source_size) {
    return end(Error(ErrorCode::disk, file.path + ": the installed file changed since it was cut"));
  }
  old_ = platform::PositionedFile(std::move(opened->fd));
  if (!take_partial()) {
    const platform::ScratchFolder& folder =
        stem_.empty() ? stage_.temps() : stage_.partials()->folder();
    temp_name_ = stem_.empty() ? stage_.new_temp_name() : PartialStore::data_name(stem_);
    // The record goes first: it must never vouch for a new file.
    if (!stem_.empty()) stage_.partials()->forget(stem_);
    auto made = folder.create(temp_name_);
    if (!made) return end(platform::to_error(ErrorCode::disk, made.error()));
    part_ = platform::PositionedFile(std::move(*made));
  }

  std::uint64_t offset = 0;
  const std::span<const ChunkRef> chunks = step_.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (step_.found.offsets[i] == InstalledChunks::kMissing) {
      const ChunkKey key{chunks[i].sha256, chunks[i].size};
      if (remote_by_chunk_.emplace(key, remotes_.size()).second) {
        auto address = stage_.run_inputs().file_address(digest_hex(chunks[i].sha256));
        if (!address) return end(std::move(address).error());
        auto r = std::make_unique<Remote>();
        r->index = i;
        r->offset = offset;
        r->fetch.address = std::move(*address);
        r->fetch.expected = chunks[i].size;
        if (const std::uint64_t form = step_.form(i); form != 0) {
          // The form lies beside the raw object, as a whole file's does.
          r->compressed = true;
          r->fetch.address += kZstdSuffix;
          r->fetch.expected = form;
        }
        r->fetch.tag = remotes_.size();
        r->fetch.what = "chunk " + std::to_string(i) + " of " + file.path;
        remotes_.push_back(std::move(r));
      }
    }
    offset += chunks[i].size;
  }
  for (auto& r : remotes_) {
    if (!chunk_bit(verified_bits_, r->index)) continue;
    // Kept from an earlier attempt: in place and verified then.
    r->over = true;
    r->verified = true;
    verified_bytes_ += step_.chunks[r->index].size;
  }
  recorded_bytes_ = verified_bytes_;
  stage_.engine().await_post();
  try {
    assembler_ = std::thread([this] { assemble(); });
  } catch (...) {
    stage_.engine().post([] {});  // the post awaited above
    return end(Error(ErrorCode::disk, file.path + ": no thread to build it on"));
  }
  for (auto& r : remotes_) {
    if (r->over) continue;
    ++outstanding_;
    stage_.submit(r->fetch, *this);
  }
}

bool ChunkBuild::take_partial() {
  PartialStore* store = stage_.partials();
  const ManifestFile& file = planned_.file;
  if (store == nullptr || file.size < kMinPartialBytes) return false;
  std::string stem = partial_stem(PartialKind::build, to_lower_ascii(file.sha256), file.size);
  if (!store->claim(stem)) return false;
  stem_ = std::move(stem);
  const PartialRecord* kept = store->find(stem_);
  if (kept == nullptr) return false;
  const bool usable = kept->kind == PartialKind::build &&
                      kept->chunks.size() == (step_.chunks.size() + 3) / 4 && kept->held > 0 &&
                      kept->shown <= file.size;
  if (usable) {
    if (auto opened = store->folder().open_existing(PartialStore::data_name(stem_))) {
      part_ = platform::PositionedFile(std::move(*opened));
      temp_name_ = PartialStore::data_name(stem_);
      verified_bits_ = kept->chunks;
      counted_ = kept->shown;
      // Counted when the run started, unless the plan had not foreseen it.
      if (const std::uint64_t late = store->count_shown(stem_)) {
        stage_.tracker().add_done(late, file.path);
      }
      return true;
    }
  }
  if (store->counted(stem_)) stage_.tracker().take_back(kept->shown);
  return false;
}

void ChunkBuild::checkpoint(bool now) {
  if (stem_.empty() || verified_bytes_ == recorded_bytes_) return;
  // The chunks it names were written before it, so a kill loses none of
  // them. A record that cannot be written only costs what it would have
  // saved.
  if (!now && verified_bytes_ - recorded_bytes_ < kBuildRecordShare * verified_bits_.size()) {
    return;
  }
  const PartialRecord record{.kind = PartialKind::build,
                             .address = to_lower_ascii(planned_.file.sha256),
                             .length = planned_.file.size,
                             .held = verified_bytes_,
                             .validator = {},
                             .shown = verified_bytes_,
                             .chunks = verified_bits_};
  if (stage_.partials()->save(stem_, record)) recorded_bytes_ = verified_bytes_;
}

void ChunkBuild::count(std::uint64_t bytes) {
  counted_ += bytes;
  stage_.tracker().add_done(bytes, planned_.file.path);
}

// --- The loop's part.

void ChunkBuild::attempt_starts(Fetch& f) {
  Remote& r = *remotes_[f.tag];
  r.written = 0;
  r.digest.emplace();
  release_decoder(r);
  if (!r.compressed) return;
  // Bounded by the chunk's size: a stream that decodes further is corrupt
  // and nothing past the chunk is written.
  const std::uint64_t size = step_.chunks[r.index].size;
  if (spare_decoders_.empty()) {
    r.decoder.emplace(size);
  } else {
    r.decoder.emplace(std::move(spare_decoders_.back()));
    spare_decoders_.pop_back();
    r.decoder->reset(size);
  }
}

// Keeps an ended attempt's decoder for the next: making a context and its
// buffers anew costs about a third of decoding a chunk of 32 KiB.
void ChunkBuild::release_decoder(Remote& r) {
  if (!r.decoder) return;
  if (spare_decoders_.size() < kSpareDecoders) spare_decoders_.push_back(std::move(*r.decoder));
  r.decoder.reset();
}

bool ChunkBuild::put(Remote& r, std::string_view piece) {
  r.digest->update(piece.data(), piece.size());
  if (auto written = part_.write_at(r.offset + r.written, piece); !written) {
    r.write_error = platform::to_error(ErrorCode::disk, written.error());
    return false;
  }
  r.written += piece.size();
  count(piece.size());
  return true;
}

bool ChunkBuild::take(Fetch& f, std::string_view block) {
  Remote& r = *remotes_[f.tag];
  if (failed_) return false;
  if (!r.decoder) return put(r, block);
  const auto decoded =
      r.decoder->decode(block, [&](std::string_view piece) { return put(r, piece); });
  if (!decoded && !r.write_error) r.write_error = corrupt_error(f.what);
  return static_cast<bool>(decoded);
}

void ChunkBuild::transfer_ended(Fetch& f) {
  Remote& r = *remotes_[f.tag];
  // A failed build's fetches were stopped; nothing more comes of them.
  if (failed_) return fetch_ended(f, std::nullopt);
  std::optional<Error> error = std::move(r.write_error);
  r.write_error.reset();
  if (!error) error = transfer_error(f);
  if (!error) {
    const ChunkRef& chunk = step_.chunks[r.index];
    // A form is exactly as long as declared and ends where a frame ends.
    const bool whole_form = !r.decoder || (f.received == f.expected && r.decoder->finish());
    if (!whole_form || r.written != chunk.size || r.digest->finish() != digest_hex(chunk.sha256)) {
      error = corrupt_error(f.what);
    }
  }
  r.digest.reset();
  release_decoder(r);
  if (error) {
    // The attempt's bytes are written again by the next one.
    counted_ -= r.written;
    stage_.tracker().take_back(r.written);
    r.written = 0;
    return stage_.attempt_ended(f, std::move(*error));
  }
  stage_.attempt_ended(f, {});
}

void ChunkBuild::fetch_ended(Fetch& f, std::optional<Error> error) {
  Remote& r = *remotes_[f.tag];
  if (r.over) return;
  r.over = true;
  --outstanding_;
  if (error) {
    fail(std::move(*error));
  } else if (!failed_) {
    {
      std::lock_guard lock(mutex_);
      r.verified = true;
      verified_.notify_all();
    }
    set_chunk_bit(verified_bits_, step_.chunks.size(), r.index);
    verified_bytes_ += step_.chunks[r.index].size;  // what was written, decoded
    checkpoint(false);
  }
  end_if_done();
}

void ChunkBuild::fail(Error reason) {
  bool first = false;
  std::optional<Error> why;
  {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = std::move(reason);
    first = !failed_.exchange(true);
    why = reason_;
    verified_.notify_all();
  }
  if (!first) return;
  for (auto& other : remotes_) {
    if (!other->over) stage_.drop(other->fetch, *why);
  }
}

void ChunkBuild::end_if_done() {
  if (ended_ || !assembled_ || outstanding_ > 0) return;
  if (assembler_.joinable()) assembler_.join();
  (void)old_.close();
  std::optional<Error> reason;
  {
    std::lock_guard lock(mutex_);
    reason = reason_;
  }
  // A failed build's file stays open for end(): what it verified is kept.
  if (!reason && !part_.close()) {
    reason = Error(ErrorCode::disk, planned_.file.path + ": close failed");
  }
  if (!reason) {
    Status placed =
        place_file(stem_.empty() ? stage_.temps() : stage_.partials()->folder(), temp_name_,
                   target_, planned_.file, planned_.file.size, whole_digest_.value_or(""));
    if (!placed) {
      whole_failed_ = placed.error().code() == ErrorCode::corrupt;
      reason = std::move(placed).error();
    } else if (!stem_.empty()) {
      stage_.partials()->forget(stem_);
    }
  }
  if (!reason) {
    stage_.tracker().files_done += 1;
    stage_.tracker().report(planned_.file.path, true);
  }
  end(std::move(reason));
}

void ChunkBuild::end(std::optional<Error> reason) {
  ended_ = true;
  if (reason) {
    // The verified chunks stay for a later build unless the file they made
    // did not verify: nothing says which bytes were bad.
    const bool keep =
        !stem_.empty() && !whole_failed_ && part_.is_open() && verified_bytes_ >= kMinPartialBytes;
    if (keep) checkpoint(true);
    (void)old_.close();
    // The fallback goes on from the verified run in place: the file stays
    // open for it even when its name goes below.
    if (!whole_failed_ && part_.is_open() && leading_ > 0 && leading_ < planned_.file.size) {
      seed_ = BuildSeed{std::move(part_), leading_};
    }
    (void)part_.close();
    if (!stem_.empty()) {
      if (!keep || recorded_bytes_ != verified_bytes_) stage_.partials()->discard(stem_);
    } else if (!temp_name_.empty()) {
      stage_.temps().remove(temp_name_);
    }
    // A fallback fetches the file whole, and counts it from its first byte.
    stage_.tracker().take_back(counted_.exchange(0));
  }
  if (!stem_.empty()) stage_.partials()->release(stem_);
  stage_.build_ended(*this, std::move(reason));
}

// --- The assembler's part.

void ChunkBuild::assemble() noexcept {
  try {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    platform::Sha256 whole;
    std::uint64_t at = 0;
    bool ok = true;
    const std::span<const ChunkRef> chunks = step_.chunks;
    for (std::size_t i = 0; ok && i < chunks.size(); ++i) {
      const ChunkRef& chunk = chunks[i];
      const std::uint64_t from = step_.found.offsets[i];
      if (from != InstalledChunks::kMissing) {
        ok = copy(old_, from, chunk.size, at, whole, buffer.get(), true);
      } else {
        const Remote& r = *remotes_[remote_by_chunk_.at(ChunkKey{chunk.sha256, chunk.size})];
        if (r.index == i) {
          // Fetched into place: read back once verified, for the digest.
          ok = wait_verified(r) && copy(part_, at, chunk.size, at, whole, buffer.get(), false);
        } else {
          // Named again: the first occurrence, earlier in the file, is done.
          ok = copy(part_, r.offset, chunk.size, at, whole, buffer.get(), true);
        }
      }
      at += chunk.size;
      if (ok) leading_ = at;
    }
    if (ok && at == planned_.file.size) whole_digest_ = whole.finish();
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    if (!reason_) reason_ = Error(ErrorCode::disk, planned_.file.path + ": " + e.what());
  }
  try {
    stage_.engine().post([this] {
      assembled_ = true;
      std::optional<Error> why;
      {
        std::lock_guard lock(mutex_);
        why = reason_;
      }
      if (why) fail(std::move(*why));
      end_if_done();
    });
  } catch (...) {
    std::terminate();  // as a writer thread does: the loop could not end
  }
}

void ChunkBuild::copy_failed(Error reason) {
  std::lock_guard lock(mutex_);
  if (!reason_) reason_ = std::move(reason);
}

bool ChunkBuild::wait_verified(const Remote& r) {
  std::unique_lock lock(mutex_);
  verified_.wait(lock, [&] { return r.verified || failed_; });
  return !failed_;
}

// Feeds `size` bytes of `from` at `offset` to the digest and, when `write`,
// writes them at `to` in the temporary file and counts them as done.
bool ChunkBuild::copy(const platform::PositionedFile& from, std::uint64_t offset,
                      std::uint64_t size, std::uint64_t to, platform::Sha256& whole, char* buffer,
                      bool write) {
  for (std::uint64_t done = 0; done < size;) {
    if (failed_) return false;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBuffer, size - done));
    auto got = from.read_at(offset + done, std::span<char>(buffer, n));
    // A short read means the old file changed under us.
    if (!got || *got != n) {
      copy_failed(got ? Error(ErrorCode::disk, planned_.file.path + ": a read came short")
                      : platform::to_error(ErrorCode::disk, got.error()));
      return false;
    }
    whole.update(buffer, n);
    if (write) {
      if (auto written = part_.write_at(to + done, std::string_view(buffer, n)); !written) {
        copy_failed(platform::to_error(ErrorCode::disk, written.error()));
        return false;
      }
      count(n);
    }
    done += n;
  }
  return true;
}

}  // namespace norwen
