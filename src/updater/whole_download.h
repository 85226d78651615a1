// The fetch of one file whole, as the fetch stage runs it: the loop
// receives, a writer thread hashes, writes and places. Each thread's part
// of a download is a type of its own, so that what a thread may touch is
// what its part holds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/http_engine.h"
#include "platform/output_file.h"
#include "platform/positioned_file.h"
#include "platform/scratch_folder.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "release/manifest.h"
#include "updater/fetch_request.h"
#include "updater/partial_store.h"
#include "updater/progress.h"

namespace norwen {

// Feeds one received block to its file's digest.
using BlockHasher = std::function<void(platform::Sha256& digest, std::string_view block)>;
inline void feed_digest(platform::Sha256& digest, std::string_view block) {
  digest.update(block.data(), block.size());
}

// The loop's part: the request, and the buffer it is filling for the writer.
struct DownloadInLoop {
  Fetch fetch;
  char* filling = nullptr;  // a writer buffer being filled, if any
  std::size_t filled = 0;
  Clock::TimePoint handed_over;  // when part of a buffer last went to the writer
  std::size_t writer = 0;        // the writer thread that takes the attempt
};

// The writer thread's part, from the attempt's first block until it reports
// the attempt ended; the loop reads it only after that report.
struct DownloadOnWriter {
  bool opened = false;  // the attempt's temporary file has been made
  platform::OutputFile out;
  std::uint64_t wire_written = 0;  // of the object's stream taken, from its first byte
  std::uint64_t recorded = 0;      // a compressed stream's, when its record was last written
  // The file's bytes that progress counts, over its attempts: held bytes
  // fed again are not counted twice.
  std::uint64_t counted = 0;
  std::uint64_t kept = 0;  // after a failed attempt: the stream's bytes kept for the next
  std::optional<platform::Sha256> digest;
  // A compressed object's decoder: what is hashed, written and counted is
  // what it hands on, never more than the file's size.
  std::optional<platform::ZstdDecoder> decoder;
  std::uint64_t written = 0;                  // hashed, written and counted in this attempt
  std::optional<Error> write_error;           // the first failed write of this attempt
  std::optional<Error> outcome;               // why the attempt did not place the file
  std::optional<std::uint64_t> placed_mtime;  // the placed file's, for the index
};

struct WholeDownload;

// What both threads touch: atomics, and a count under the writer's mutex.
struct DownloadHandOff {
  std::atomic<bool> write_failed{false};  // lets the loop stop receiving early
  std::size_t queued = 0;                 // blocks handed over, not yet written (writer's mutex)
  std::atomic<bool> held{false};          // that backlog holds the transfer
  std::atomic<platform::HttpTransferId> transfer{0};  // the attempt's, to let it go
  // A compressed object's bytes as they arrived, when they are kept: what
  // a later attempt feeds the decoder again before the rest. The loop
  // writes them as they arrive, so that what a kill loses does not grow
  // with the writer's backlog; the writer reads them back, syncs them and
  // records how many there are.
  platform::OutputFile wire;
  std::atomic<std::uint64_t> wire_arrived{0};  // of the stream, from its first byte
};

// Opens the partial data file of `d` into `data` for an attempt whose body
// starts at `body_from`: the kept file cut to that length, or a new one
// once the record that vouched for the old one is gone.
Result<void, platform::OsError> open_partial_data(const WholeDownload& d,
                                                  platform::OutputFile& data,
                                                  std::uint64_t body_from);

struct WholeDownload {
  const ManifestFile* file = nullptr;
  bool compressed = false;  // the body is the file's zstd object
  std::filesystem::path target;
  std::string temp_name;  // in the run's temporary folder
  // The partial the download keeps its stream in, when it keeps one: a
  // whole object is written there and placed from there, a compressed
  // object's wire bytes are copied there.
  const PartialStore* store = nullptr;
  std::string stem;
  // A fallback from a build: the built file, whose first `seed_held` bytes
  // are verified chunks and so the object's own. The request asks for the
  // rest; a 206 for it has them copied in first. Read by the writer only
  // while an attempt that uses it runs; dropped by the loop.
  platform::PositionedFile seed;
  std::uint64_t seed_held = 0;
  DownloadInLoop loop;
  DownloadOnWriter writer;
  DownloadHandOff hand_off;
};

// Does every file system step of the whole-file downloads on threads of
// their own: making each temporary file, hashing and writing what arrives,
// and, once a transfer has ended, closing, verifying and renaming the file
// into place (place_stage.h). The loop that drives every transfer then only
// receives, so the disk work of one file overlaps with the network work of
// the others; with many small files the disk work is a large part of the
// cost, with large ones the hashing, which several threads share. libcurl
// hands over at most 16 KiB at a time; the loop gathers each download's
// data into 256 KiB buffers and passes them through its thread's queue in
// arrival order, so the file sees few large writes and the threads trade
// few wake-ups. A fixed number of buffers bounds the memory held, and the
// loop waits for free buffers when the disk falls behind. Everything for
// one file is done in the order it was queued, and the writer reports each
// ended attempt back into the loop. A download whose blocks pile up is held
// (its transfer paused) until its thread has caught up: over loopback one
// connection can deliver faster than one thread hashes, and it would
// otherwise take every buffer while the others, and their threads, wait.
class FileWriter {
 public:
  // `attempt_ended` is called inside the engine's loop for each attempt
  // that end() handed over, once the writer is done with it.
  FileWriter(const BlockHasher& hash, ProgressTracker& tracker, platform::HttpEngine& engine,
             const platform::ScratchFolder& temps,
             std::function<void(WholeDownload&)> attempt_ended);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Picks the thread that takes `d`'s next attempt. Files larger than one
  // buffer, whose hashing is most of the work, take the threads in turn, so
  // that several hash at once; small ones share the first thread, where
  // they are woken for in batches.
  void start(WholeDownload& d);
  // Copies `block` into `d`'s buffer, handing the buffer over when full.
  void write(WholeDownload& d, std::string_view block);
  // Hands over what `d` has gathered so far, a partly filled buffer too.
  void hand_over(WholeDownload& d);
  // Whether `d`'s transfer should wait before its next piece.
  static bool holding(const WholeDownload& d) {
    return d.hand_off.held.load(std::memory_order_acquire);
  }
  // Wakes the writers for whatever is queued; the loop calls it before it
  // waits, so that nothing queued waits on the loop.
  void flush();
  // Hands over what `d` has gathered and the end of its transfer (the
  // loop's record of it). The writer writes the rest, then places the file
  // when the transfer brought it whole and removes the temporary file when
  // not; then it has `attempt_ended` called for `d` inside the loop.
  void transfer_ended(WholeDownload& d);

 private:
  static constexpr std::size_t kBufferSize = 256 * 1024;
  static constexpr std::size_t kBuffers = 64;
  // When every buffer is taken the loop waits until this many are free again
  // rather than waking for each one. At most eight are being filled, so the
  // writer always frees at least this many.
  static constexpr std::size_t kRefill = 8;
  static constexpr std::size_t kWakeBatch = 8;
  static constexpr std::size_t kMaxWriters = 4;
  // A download with this many blocks waiting is held, and let go again once
  // its thread is down to kLetGoAt: eight downloads then share the buffers.
  // A deeper backlog per download (7 of 64 buffers against 3 of 32) took
  // the update of 8 files of 128 MiB on two cores from about 1.0 to 0.9 s.
  static constexpr std::size_t kHoldAt = kBuffers / 8 - 1;
  static constexpr std::size_t kLetGoAt = kHoldAt / 2;

  enum class Job : std::uint8_t { block, end_attempt };
  struct Item {
    WholeDownload* d;
    Job job;
    char* data;  // a block's buffer
    std::size_t size;
  };
  // One writer thread and its queue. All of one download's work goes
  // through one queue, in the order it was queued.
  struct Writer {
    std::deque<Item> queue;              // under mutex_
    std::condition_variable work_ready;  // the thread waits here for work
    bool idle = false;                   // under mutex_
    std::thread thread;
  };

  void wake_idle_writers();  // under mutex_
  char* take_buffer();
  void submit(WholeDownload& d, Job job);
  void work(Writer& writer);
  void open(WholeDownload& d);
  void feed_held(WholeDownload& d, std::uint64_t held);
  void consume(WholeDownload& d, std::string_view block) noexcept;
  bool take_decoded(WholeDownload& d, std::string_view piece);
  void count(WholeDownload& d);
  void checkpoint(WholeDownload& d, bool now);
  void keep_or_drop(WholeDownload& d, const Error& error);
  void end_attempt(WholeDownload& d) noexcept;
  Status place(WholeDownload& d);

  const BlockHasher& hash_;
  ProgressTracker& tracker_;
  platform::HttpEngine& engine_;
  const platform::ScratchFolder& temps_;
  std::function<void(WholeDownload&)> attempt_ended_;
  std::vector<std::unique_ptr<char[]>> buffers_;  // under mutex_
  std::mutex mutex_;
  std::condition_variable space_ready_;  // the loop waits here for buffers
  std::vector<char*> free_;
  bool loop_waiting_ = false;
  bool stopping_ = false;
  std::size_t next_writer_ = 0;  // the loop's
  std::vector<std::unique_ptr<Writer>> writers_;
};

}  // namespace norwen
