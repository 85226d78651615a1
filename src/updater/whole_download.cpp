#include "updater/whole_download.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>

#include "platform/cores.h"
#include "platform/os_error.h"
#include "updater/local_index.h"
#include "updater/place_stage.h"

namespace norwen {
namespace {

// The error for an exception caught while working on `d`; call it only
// inside a catch block. Out of memory or a failing digest is nothing a new
// attempt would mend, so it ends the download like a disk failure.
Error thrown_error(const WholeDownload& d) {
  std::string what = "unknown exception";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return Error(ErrorCode::disk, d.file->path + ": " + what);
}

}  // namespace

FileWriter::FileWriter(const BlockHasher& hash, ProgressTracker& tracker,
                       platform::HttpEngine& engine, const platform::ScratchFolder& temps,
                       std::function<void(WholeDownload&)> attempt_ended)
    : hash_(hash),
      tracker_(tracker),
      engine_(engine),
      temps_(temps),
      attempt_ended_(std::move(attempt_ended)) {
  const std::size_t count = std::clamp<std::size_t>(platform::usable_cores(), 1, kMaxWriters);
  for (std::size_t i = 0; i < count; ++i) {
    auto writer = std::make_unique<Writer>();
    try {
      writer->thread = std::thread([this, &writer = *writer] { work(writer); });
    } catch (...) {
      // Fewer threads only cost speed; with none, nothing can be written.
      if (writers_.empty()) throw;
      break;
    }
    writers_.push_back(std::move(writer));
  }
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (auto& writer : writers_) {
    writer->work_ready.notify_one();
    writer->thread.join();
  }
}

void FileWriter::start(WholeDownload& d) {
  d.loop.writer = d.file->size > kBufferSize ? next_writer_++ % writers_.size() : 0;
}

void FileWriter::write(WholeDownload& d, std::string_view block) {
  DownloadInLoop& loop = d.loop;
  while (!block.empty()) {
    if (loop.filling == nullptr) loop.filling = take_buffer();
    const std::size_t n = std::min(block.size(), kBufferSize - loop.filled);
    std::memcpy(loop.filling + loop.filled, block.data(), n);
    loop.filled += n;
    block.remove_prefix(n);
    if (loop.filled == kBufferSize) submit(d, Job::block);
  }
}

void FileWriter::hand_over(WholeDownload& d) {
  if (d.loop.filling != nullptr && d.loop.filled > 0) submit(d, Job::block);
}

void FileWriter::flush() {
  std::lock_guard lock(mutex_);
  wake_idle_writers();
}

void FileWriter::transfer_ended(WholeDownload& d) {
  hand_over(d);
  engine_.await_post();
  submit(d, Job::end_attempt);
}

void FileWriter::wake_idle_writers() {
  for (auto& writer : writers_) {
    if (writer->idle && !writer->queue.empty()) writer->work_ready.notify_one();
  }
}

char* FileWriter::take_buffer() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && buffers_.size() < kBuffers) {
    // Made when first needed: a run of small files fills only a few.
    buffers_.push_back(std::make_unique_for_overwrite<char[]>(kBufferSize));
    return buffers_.back().get();
  }
  if (free_.empty()) {
    loop_waiting_ = true;
    wake_idle_writers();
    space_ready_.wait(lock, [this] { return free_.size() >= kRefill; });
    loop_waiting_ = false;
  }
  char* buffer = free_.back();
  free_.pop_back();
  return buffer;
}

void FileWriter::submit(WholeDownload& d, Job job) {
  Writer& writer = *writers_[d.loop.writer];
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    writer.queue.push_back({&d, job, d.loop.filling, d.loop.filled});
    if (job == Job::block && ++d.hand_off.queued >= kHoldAt) {
      d.hand_off.held.store(true, std::memory_order_release);
    }
    // An idle writer is woken for a batch, or by flush() before the loop
    // sleeps: waking it for every small file would cost a switch each.
    wake = writer.idle && writer.queue.size() >= kWakeBatch;
  }
  d.loop.filling = nullptr;
  d.loop.filled = 0;
  if (wake) writer.work_ready.notify_one();
}

void FileWriter::work(Writer& writer) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (writer.queue.empty()) {
      if (stopping_) return;
      writer.idle = true;
      writer.work_ready.wait(lock, [&] { return stopping_ || !writer.queue.empty(); });
      writer.idle = false;
      continue;
    }
    const Item item = writer.queue.front();
    writer.queue.pop_front();
    lock.unlock();
    if (item.job == Job::block) {
      consume(*item.d, std::string_view(item.data, item.size));
    } else {
      end_attempt(*item.d);
    }
    bool unheld = false;
    lock.lock();
    if (item.job == Job::block) {
      DownloadHandOff& hand_off = item.d->hand_off;
      if (--hand_off.queued <= kLetGoAt && hand_off.held.load(std::memory_order_relaxed)) {
        hand_off.held.store(false, std::memory_order_release);
        unheld = true;
      }
    }
    if (item.data != nullptr) {
      free_.push_back(item.data);
      if (loop_waiting_ && free_.size() >= kRefill) space_ready_.notify_one();
    }
    if (unheld) {
      // An attempt that has ended meanwhile makes this a no-op.
      const platform::HttpTransferId transfer = item.d->hand_off.transfer.load();
      lock.unlock();
      engine_.let_go(transfer);
      lock.lock();
    }
  }
}

Result<void, platform::OsError> open_partial_data(const WholeDownload& d,
                                                  platform::OutputFile& data,
                                                  std::uint64_t body_from) {
  const platform::ScratchFolder& kept = d.store->folder();
  const std::string name = PartialStore::data_name(d.stem);
  const Fetch& f = d.loop.fetch;
  // The stream's room is taken at once (partials are of 1 MiB or more), as
  // a large temporary's is: a full disk shows at the first block, and the
  // writes need no allocation of their own. The data's length stays what it
  // holds.
  const auto reserve = [&] { return data.reserve(f.expected); };
  if (body_from > 0) {
    NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, kept.open_existing(name));
    data.adopt(std::move(fd));
    // Never a byte past what the record held.
    NORWEN_TRY(data.keep_first(body_from));
    return reserve();
  }
  // The record goes first: it must never vouch for the new bytes. The new
  // one is written before their first byte, so that whatever is written
  // is kept however the process ends.
  d.store->forget(d.stem);
  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, kept.create(name));
  data.adopt(std::move(fd));
  if (f.keepable) d.store->begin_stream(d.stem, f.address, f.expected, f.validator);
  return reserve();
}

// Starts the attempt's file: its temporary, made new, and a fresh digest;
// when the body goes on from bytes a partial holds, those bytes first, as
// if they had just arrived.
void FileWriter::open(WholeDownload& d) {
  DownloadOnWriter& w = d.writer;
  const Fetch& f = d.loop.fetch;
  w.opened = true;
  w.digest.emplace();
  w.decoder.reset();
  if (d.compressed) w.decoder.emplace(d.file->size);
  w.written = 0;
  w.wire_written = 0;
  w.recorded = f.body_from;
  if (f.body_from == 0 && w.counted > 0) {
    // The server sends the object from its first byte: what was kept is
    // dropped, and so is its count.
    tracker_.take_back(w.counted);
    w.counted = 0;
  }
  w.write_error = unplaceable(d.target);
  const bool keeping = d.store != nullptr;
  // A compressed object's wire copy the loop has opened.
  if (!w.write_error && keeping && !d.compressed) {
    if (auto opened = open_partial_data(d, w.out, f.body_from); !opened) {
      w.write_error = platform::to_error(ErrorCode::disk, opened.error());
    }
  }
  if (!w.write_error && (!keeping || d.compressed)) {
    if (auto made = temps_.create(d.temp_name); !made) {
      w.write_error = platform::to_error(ErrorCode::disk, made.error());
    } else {
      w.out.adopt(std::move(*made));
      // A file of several buffers has its room taken at once: a full disk
      // shows at its first block, and the decoded writes cost the kernel a
      // third less (297 MB in 256 KiB writes: 0.035 against 0.053 s).
      if (d.file->size > kBufferSize) {
        if (auto reserved = w.out.reserve(d.file->size); !reserved) {
          w.write_error = platform::to_error(ErrorCode::disk, reserved.error());
        }
      }
    }
  }
  if (!w.write_error && f.body_from > 0) feed_held(d, f.body_from);
  if (w.write_error) d.hand_off.write_failed = true;
}

// Rebuilds the attempt's state from the first `held` bytes of the stream
// that the partial holds: the digest, for a compressed object the decoder
// and the decoded file, and the count.
void FileWriter::feed_held(WholeDownload& d, std::uint64_t held) {
  DownloadOnWriter& w = d.writer;
  const platform::OutputFile& data = d.compressed ? d.hand_off.wire : w.out;
  // A build's verified run is copied into the new file as it is hashed.
  const bool seeded = d.seed.is_open();
  auto buffer = std::make_unique_for_overwrite<char[]>(platform::kHashBufferSize);
  while (w.wire_written < held && !w.write_error) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(platform::kHashBufferSize, held - w.wire_written));
    const std::span<char> into(buffer.get(), want);
    auto got = seeded ? d.seed.read_at(w.wire_written, into) : data.read_at(w.wire_written, into);
    if (!got || *got != want) {
      w.write_error = got ? Error(ErrorCode::disk, d.file->path + ": a kept part came short")
                          : platform::to_error(ErrorCode::disk, got.error());
      return;
    }
    const std::string_view piece(buffer.get(), want);
    w.wire_written += want;
    if (seeded) {
      (void)take_decoded(d, piece);
    } else if (!w.decoder) {
      hash_(*w.digest, piece);
      w.written += want;
      count(d);
    } else if (!w.decoder->decode(piece,
                                  [&](std::string_view out) { return take_decoded(d, out); }) &&
               !w.write_error) {
      w.write_error = corrupt_error(d.file->path);
    }
  }
}

// Counts the file's bytes written past what progress already counts for it.
void FileWriter::count(WholeDownload& d) {
  DownloadOnWriter& w = d.writer;
  if (w.written <= w.counted) return;
  tracker_.add_done(w.written - w.counted, d.file->path);
  w.counted = w.written;
}

// Hashes and writes one piece of `d`'s file and counts it as done; false,
// with the write error kept, when the write fails.
bool FileWriter::take_decoded(WholeDownload& d, std::string_view piece) {
  DownloadOnWriter& w = d.writer;
  hash_(*w.digest, piece);
  if (auto written = w.out.write(piece); !written) {
    w.write_error = platform::to_error(ErrorCode::disk, written.error());
    return false;
  }
  w.written += piece.size();
  count(d);
  return true;
}

// Brings a compressed object's record up to what its held bytes are known
// to decode to, once enough more has arrived since the last (or `now`).
// What the record vouches for is the data file's own length, so any
// other stream's record stays as written before its first byte; a record
// that cannot be written only leaves the bar of the next run lower.
void FileWriter::checkpoint(WholeDownload& d, bool now) {
  DownloadOnWriter& w = d.writer;
  const Fetch& f = d.loop.fetch;
  // The loop writes a compressed object's bytes ahead of the writer.
  const std::uint64_t held = d.hand_off.wire_arrived.load(std::memory_order_acquire);
  if (d.store == nullptr || !d.compressed || !f.keepable || held == w.recorded) return;
  if (!now && held - w.recorded < kCheckpointBytes) return;
  const PartialRecord record{.kind = PartialKind::stream,
                             .address = f.address,
                             .length = f.expected,
                             .held = held,
                             .validator = f.validator,
                             .shown = w.written,
                             .chunks = {}};
  if (d.store->save(d.stem, record)) w.recorded = held;
}

// Hashes and writes one block of `d` (decoded first when it is compressed)
// and counts it as done. A failure becomes `d`'s write error, which stops
// the transfer; nothing is thrown. A stream that does not decode, or would
// decode past the file's size, fails as bytes that do not verify do.
void FileWriter::consume(WholeDownload& d, std::string_view block) noexcept {
  DownloadOnWriter& w = d.writer;
  try {
    if (!w.opened) open(d);
    if (w.write_error) return;
    if (!w.decoder) {
      if (take_decoded(d, block)) w.wire_written += block.size();
    } else {
      w.wire_written += block.size();
      if (!w.decoder->decode(block,
                             [&](std::string_view piece) { return take_decoded(d, piece); }) &&
          !w.write_error) {
        w.write_error = corrupt_error(d.file->path);
      }
    }
    if (!w.write_error) checkpoint(d, false);
  } catch (...) {
    w.write_error = thrown_error(d);
  }
  if (w.write_error) d.hand_off.write_failed = true;
}

// After a failed attempt: keeps the stream's bytes for the next one when
// they may be trusted (a validator, no content coding, nothing that failed
// verification or the server disowned) and are worth it, else drops them
// and takes their count back.
void FileWriter::keep_or_drop(WholeDownload& d, const Error& error) {
  DownloadOnWriter& w = d.writer;
  const Fetch& f = d.loop.fetch;
  w.kept = 0;
  bool keep = d.store != nullptr && error.code() != ErrorCode::corrupt && !f.restart;
  if (keep && !w.opened) {
    // Nothing arrived: what was held stays as it was, unless the server
    // chose to send the object from its first byte.
    keep = !(f.body_started && f.body_from == 0);
    if (keep) w.kept = f.resume_from;
  } else if (keep) {
    // A whole stream that failed after its transfer (its rename) is not
    // kept: there is nothing left to ask for.
    keep = f.keepable && w.wire_written >= kMinPartialBytes && w.wire_written < f.expected;
    if (keep) {
      checkpoint(d, true);
      w.kept = w.wire_written;
    }
  }
  if (d.compressed) (void)d.hand_off.wire.close();
  if (d.store != nullptr && !keep) {
    d.store->discard(d.stem);
    w.kept = 0;
  }
  if (w.kept == 0) {
    tracker_.take_back(w.counted);
    w.counted = 0;
  } else if (d.compressed) {
    // The decoded bytes are made again from the kept ones.
    w.counted = std::max(w.counted, w.written);
  }
}

// Ends the attempt: the file in place, or its temporary removed, its bytes
// taken back and the reason in `outcome`; then reports back into the loop.
void FileWriter::end_attempt(WholeDownload& d) noexcept {
  DownloadOnWriter& w = d.writer;
  Status placed;
  try {
    placed = place(d);
  } catch (...) {
    placed = thrown_error(d);
  }
  if (!placed) {
    try {
      keep_or_drop(d, placed.error());
    } catch (...) {
      if (d.store != nullptr) d.store->discard(d.stem);
      tracker_.take_back(w.counted);
      w.counted = 0;
      w.kept = 0;
    }
    (void)w.out.close();
    // Also when this attempt never made it: one left by an earlier attempt
    // goes as well.
    temps_.remove(d.temp_name);
    w.written = 0;
    w.outcome = std::move(placed).error();
  } else if (d.store != nullptr) {
    // Placed: a whole object's partial was the file itself and has moved
    // out; a compressed object's wire copy is of no more use.
    if (d.compressed) {
      (void)d.hand_off.wire.close();
      d.store->discard(d.stem);
    } else {
      d.store->forget(d.stem);
    }
  }
  w.opened = false;
  w.digest.reset();
  w.decoder.reset();
  try {
    engine_.post([this, &d] { attempt_ended_(d); });
  } catch (...) {
    // Out of memory for the report itself: nothing is left to keep the
    // loop's bookkeeping right, so end as a failing thread does.
    std::terminate();
  }
}

// The steps that put an ended transfer's file in place; the first one that
// fails ends the attempt.
Status FileWriter::place(WholeDownload& d) {
  DownloadOnWriter& w = d.writer;
  const Fetch& f = d.loop.fetch;
  // The loop's record comes first (an abort is its own, and the status
  // check or the cut-off recorded why), then what the writer met.
  if (f.error) return *f.error;
  if (w.write_error) return std::move(*w.write_error);
  if (auto failed = transfer_error(f)) return std::move(*failed);
  // An empty file has no block that would have made its temporary.
  if (!w.opened) open(d);
  if (w.write_error) return std::move(*w.write_error);
  // A compressed object is exactly as long as the manifest says, and ends
  // where its last frame ends.
  if (w.decoder && (f.received != f.expected || !w.decoder->finish())) {
    return corrupt_error(d.file->path);
  }
  // The time the index records is read from the very file that is
  // verified; a look-up by name afterwards could meet a file that someone
  // else put there since.
  std::optional<std::uint64_t> mtime;
  if (auto status = w.out.status()) mtime = index_mtime(status->mtime);
  if (auto closed = w.out.close(); !closed) {
    return platform::to_error(ErrorCode::disk, closed.error());
  }
  const bool in_partial = d.store != nullptr && !d.compressed;
  NORWEN_TRY(place_file(in_partial ? d.store->folder() : temps_,
                        in_partial ? PartialStore::data_name(d.stem) : d.temp_name, d.target,
                        *d.file, w.written, w.digest->finish()));
  w.placed_mtime = mtime;
  return {};
}

}  // namespace norwen
