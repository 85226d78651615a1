// Partial downloads kept from one attempt, or one run, to the next, so that
// what has arrived is not fetched again: in the bookkeeping folder
// (install_layout.h), never beside a target, each under a name made from
// the object it is part of.
//
// A partial is two files: its data, "<stem>.partial", and its record,
// "<stem>.record", which says what the data is (the object's address and
// length) and, for a stream, the validator the server gave for its bytes.
// A record is replaced whole (write_text), so a kill leaves the old one or
// the new one.
//
// A stream's record is written before its first byte, and removed before
// its data is made anew: whenever the validator changes, the record goes
// first, so it never vouches for bytes of another. Its data is written in
// order from the object's first byte, so what the data file holds when the
// store opens is what was written; a killed process loses only what it had
// not yet handed to write() (its buffers, and what the network held),
// since written bytes are in the page cache. Nothing is synced: after a
// power loss a damaged or missing tail is read back as held, and the
// whole-file check before the rename fails it as `corrupt`, which discards
// the partial. A build's record names its verified chunks, written after
// their bytes, so the same holds of them.
//
// Two kinds: the byte stream of one object, resumed by a range request for
// the rest (a whole object, a compressed one, any request that fetches one
// object's bytes in order), and a file built from chunks, whose verified
// chunks stay in the partly built file.
//
// Bounds: only streams and builds of at least kMinPartialBytes are kept,
// each never longer than its object or file; a run keeps only the partials
// of its own plan (the rest are removed before its room check), and after a
// run at most kMaxPartials remain, the largest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "platform/scratch_folder.h"
#include "release/manifest.h"

namespace norwen {

struct UpdatePlan;

// Below this size a fresh fetch costs less than keeping a record of it.
inline constexpr std::uint64_t kMinPartialBytes = std::uint64_t{1} << 20;
// At most this many partials are kept between runs.
inline constexpr std::size_t kMaxPartials = 64;
// A compressed stream's record is brought up to date with what its held
// bytes decode to (its `shown`) each time this much more has arrived, so
// that the bar of the next run starts near where it was.
inline constexpr std::uint64_t kCheckpointBytes = std::uint64_t{512} << 10;
// A build's record is written again once the chunks verified since the
// last one are this many times its own size: after each chunk for a list
// of up to some thousands, so that writing records costs at most this
// share of what is fetched.
inline constexpr std::uint64_t kBuildRecordShare = 64;

enum class PartialKind { stream, build };

struct PartialRecord {
  PartialKind kind = PartialKind::stream;
  // stream: the object's address; build: the built file's SHA-256, lower case.
  std::string address;
  std::uint64_t length = 0;  // of the object, or of the built file
  // stream: bytes from the first that may be trusted: in the text, what
  // was written when the record was; as read() gives it, what the data
  // file holds (never all of the object: the last byte is fetched again,
  // so that a stream held whole still ends through the transfer that
  // verifies and places it); build: bytes of the verified chunks in place.
  std::uint64_t held = 0;
  // stream: the If-Range value for the held bytes, the ETag the server gave
  // them (else their Last-Modified).
  std::string validator;
  // Bytes of the file that progress counts for it: for a compressed
  // object's stream, what its held bytes were known to decode to when the
  // record was written (the next run decodes them all again); for any
  // other, as read() gives it, the held bytes.
  std::uint64_t shown = 0;
  // build: which chunks of the file's list are verified in place, one bit
  // per chunk in hexadecimal, the first chunk the highest bit of the first
  // digit.
  std::string chunks;

  bool operator==(const PartialRecord&) const = default;
};

// The record's text, and back; nothing for a text that is not exactly one.
std::string record_text(const PartialRecord& record);
std::optional<PartialRecord> parse_record(std::string_view text);

// The name, without its suffix, of the partial of a stream of the object at
// `address` of `length` bytes, or of the build of the file with `sha256`
// and `length`: 32 hexadecimal digits of a SHA-256 of the three.
std::string partial_stem(PartialKind kind, std::string_view address, std::uint64_t length);

// Bit `i` of a record's `chunks`, and the text with it set.
bool chunk_bit(std::string_view chunks, std::size_t i);
void set_chunk_bit(std::string& chunks, std::size_t count, std::size_t i);

// The partials a file may be resumed from, each with its size: its
// object's stream, its compressed object's stream, and its build from
// chunks (when it has a chunk list), those of at least kMinPartialBytes.
// `address` is the file's object address.
struct FilePartials {
  std::string whole, compressed, build;  // empty when too small or absent
};
FilePartials file_partials(const ManifestFile& file, std::string_view address);

class PartialStore {
 public:
  PartialStore() = default;
  PartialStore(PartialStore&&) noexcept = default;
  PartialStore& operator=(PartialStore&&) noexcept = default;

  // Reads the records of the partial folder of `install_dir`, when there is
  // one; nothing is made. A stream holds what its data file holds, up to
  // its object's length. What cannot be resumed goes: a record that does
  // not parse, a stream's without a validator, a build's whose data is
  // missing or shorter than it holds; data without a record; a record's
  // leftover temporary. Fails with "disk: <description>" when the folder
  // cannot be opened or listed.
  static Result<PartialStore> read(const std::filesystem::path& install_dir);
  // Reads as read() does, but removes nothing: for a check, which changes
  // no download's files.
  static Result<PartialStore> look(const std::filesystem::path& install_dir);
  // Makes the folder when it is missing, for the run's downloads to keep
  // their partials in. Fails as read() does, or when it cannot be made.
  Status make_folder(const std::filesystem::path& install_dir);
  // Removes the folder when it holds nothing.
  void remove_if_empty() noexcept { folder_.remove_if_empty(); }

  bool is_open() const { return folder_.is_open(); }
  // The records as read, by stem.
  const std::map<std::string, PartialRecord>& records() const { return records_; }
  const platform::ScratchFolder& folder() const { return folder_; }

  static std::string data_name(const std::string& stem) { return stem + ".partial"; }

  // --- On the loop's thread (or before the run starts).

  // The record of `stem`, when one was kept.
  const PartialRecord* find(const std::string& stem) const;
  // Counts a kept record's `shown` bytes once, for the progress a run
  // starts from; 0 for a stem counted before, or with no record.
  std::uint64_t count_shown(const std::string& stem);
  bool counted(const std::string& stem) const { return counted_.contains(stem); }
  // Removes every partial whose stem is not in `wanted`; answers the bytes
  // count_shown had counted of those removed.
  std::uint64_t keep_only(const std::unordered_set<std::string>& wanted);
  // Makes `stem` the partial of one download until release(): false when
  // another download holds it (two files of one content at once), which
  // then keeps nothing.
  bool claim(const std::string& stem);
  void release(const std::string& stem);
  // After a run: the kMaxPartials largest stay.
  void prune();

  // --- From any thread, each download on its own stem.

  // Writes `record` as the record of `stem`: a stream's before its first
  // byte, a build's once the chunks it names are written. Fails with the
  // error of the write.
  Result<void, platform::OsError> save(const std::string& stem, const PartialRecord& record) const;
  // Writes the record of a new stream of `stem`, before its first byte:
  // the object at `address` of `length` bytes, under `validator`. One that
  // cannot be written only costs what it would have saved.
  void begin_stream(const std::string& stem, const std::string& address, std::uint64_t length,
                    const std::string& validator) const;
  // Removes the record, then the data: a kill between leaves data alone,
  // which the next open removes.
  void discard(const std::string& stem) const noexcept;
  // Removes the record alone, once the data has been moved out.
  void forget(const std::string& stem) const noexcept;

 private:
  static Result<PartialStore> open(const std::filesystem::path& install_dir, bool tidy);

  platform::ScratchFolder folder_;
  std::map<std::string, PartialRecord> records_;  // as they were when opened
  std::unordered_set<std::string> counted_;
  std::unordered_set<std::string> claimed_;
};

// The bytes the fetches of `plan` need not ask for, since partials of
// `store` hold them: a stream's held bytes (of a whole object, a
// compressed one or a patch), and a build's verified chunks in place, each
// as it would travel (by its compressed form when it has one). Each file
// counts the partial its step would go on from, never more than the step
// fetches; a file whose object has no address counts nothing.
// `file_address` gives the address of the object of a SHA-256.
std::uint64_t held_fetch_bytes(
    const UpdatePlan& plan, const PartialStore& store,
    const std::function<Result<std::string>(std::string_view sha256)>& file_address);

}  // namespace norwen
