// A file of the plan built from chunks: the chunks its installed older
// version holds are copied from it, the others fetched through the fetch
// stage, and the whole checked and placed as any fetched file is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "updater/fetch_stage.h"
#include "updater/update_plan.h"

namespace norwen {

// The build of one file. The loop's part: the fetches of the missing
// chunks, each written at its place in the temporary file as it arrives
// and checked against its own size and digest when it ends. The
// assembler's part, a thread of its own: the list walked in order, each
// reused chunk copied from the installed file, each fetched one read back
// once verified, every byte fed in order to the whole file's SHA-256. So the
// whole-file digest is taken over what the temporary holds, in order, and no
// chunk is held in memory; copies go through one 1 MiB buffer.
class ChunkBuild final : public FetchSink {
 public:
  ChunkBuild(FetchStage& stage, const PlannedFile& planned, const ChunksFromInstalled& step);
  ~ChunkBuild() override;

  // Opens the installed file again (the one that was cut, or none), makes
  // the temporary and starts the assembler, then submits the chunks'
  // fetches. When that fails the build ends at once, through
  // FetchStage::build_ended.
  void start();

  const ManifestFile& file() const { return planned_.file; }

  bool take(Fetch& f, std::string_view block) override;
  void attempt_starts(Fetch& f) override;
  void transfer_ended(Fetch& f) override;
  void fetch_ended(Fetch& f, std::optional<Error> error) override;

  // After a failed build: the file it wrote, for the whole download that
  // falls back to go on from. Nothing when no chunk from the first byte on
  // is in place, or the built file did not verify.
  std::optional<BuildSeed> take_seed() { return std::exchange(seed_, std::nullopt); }

 private:
  // One missing chunk, fetched once however often the list names it, by
  // its compressed object when it has one.
  struct Remote {
    Fetch fetch;
    std::size_t index = 0;     // in the list, of its first occurrence
    std::uint64_t offset = 0;  // of that occurrence in the new file
    bool compressed = false;
    std::optional<platform::ZstdDecoder> decoder;  // the attempt's, when compressed
    std::uint64_t written = 0;                     // the attempt's bytes of the chunk
    std::optional<platform::Sha256> digest;
    std::optional<Error> write_error;
    bool over = false;      // the loop's: fetched, or given up
    bool verified = false;  // under mutex_
  };
  using ChunkKey = std::pair<Sha256Bytes, std::uint64_t>;

  // Fails the build with `reason` (the first one counts) and stops the
  // other fetches.
  void fail(Error reason);
  // Ends the build once the assembler is done and no fetch runs.
  void end_if_done();
  void end(std::optional<Error> reason);
  void assemble() noexcept;
  bool wait_verified(const Remote& r);
  bool copy(const platform::PositionedFile& from, std::uint64_t offset, std::uint64_t size,
            std::uint64_t to, platform::Sha256& whole, char* buffer, bool write);
  void count(std::uint64_t bytes);
  // Hashes, writes and counts `piece` of `r`'s chunk; false, with the write
  // error kept, when the write fails.
  bool put(Remote& r, std::string_view piece);
  // The assembler's: keeps why a copy failed; the loop fails the build.
  void copy_failed(Error reason);
  // The partly built file of an earlier attempt, when the store keeps one
  // for this file: opened in place of a new temporary, its verified chunks
  // marked done. False when there is none (or it is of no use).
  bool take_partial();
  // Records the chunks verified so far beside the partly built file, once
  // enough more have been (or `now`).
  void checkpoint(bool now);
  void release_decoder(Remote& r);

  FetchStage& stage_;
  const PlannedFile& planned_;
  const ChunksFromInstalled& step_;
  const std::filesystem::path target_;
  std::string temp_name_;

  // The loop's.
  // The partial the build is kept in, when it keeps one: the temporary is
  // its data, and its record names the verified chunks in place.
  std::string stem_;
  std::string verified_bits_;         // bit i: chunk i of the list is verified in place
  std::uint64_t verified_bytes_ = 0;  // their sizes
  std::uint64_t recorded_bytes_ = 0;  // what the record holds
  bool whole_failed_ = false;         // the built file did not verify: nothing of it is kept
  std::vector<std::unique_ptr<Remote>> remotes_;  // in list order
  // Decoders of ended attempts, for the next ones: as many as are in flight.
  static constexpr std::size_t kSpareDecoders = 8;
  std::vector<platform::ZstdDecoder> spare_decoders_;
  std::map<ChunkKey, std::size_t> remote_by_chunk_;
  std::size_t outstanding_ = 0;  // fetches not over
  bool assembled_ = false;       // the assembler has reported its end
  bool ended_ = false;
  std::thread assembler_;

  // The assembler's, read by the loop once it has ended.
  std::optional<std::string> whole_digest_;
  std::optional<BuildSeed> seed_;

  // Shared.
  platform::PositionedFile old_;
  platform::PositionedFile part_;          // written by both threads, at different places
  std::atomic<std::uint64_t> counted_{0};  // this file's bytes in the tracker
  std::mutex mutex_;                       // guards reason_ and Remote::verified
  std::condition_variable verified_;
  std::atomic<bool> failed_{false};
  std::optional<Error> reason_;
  // The bytes from offset 0 the assembler has hashed, all in place.
  std::atomic<std::uint64_t> leading_{0};
};

}  // namespace norwen
