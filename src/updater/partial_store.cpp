/*
 * Reads, checks and writes the pairs of files that let a download go on from where it stopped.
 * Opening the store lists the folder, matches each record to its data by stem, and lets
 * take_held() settle from the data's size what can be resumed; what passes enters records_. A run
 * looks stems up there and brackets a download with claim() and release(), while save(), discard()
 * and forget() change the folder and leave the map as it was. prune() therefore reads the folder
 * again rather than trust the map. held_fetch_bytes() derives the same stems from a plan to find
 * what need not be fetched.
 */
#include "updater/partial_store.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/saturating_add.h"
#include "platform/sha256.h"
#include "release/install_layout.h"
#include "release/release_layout.h"
#include "updater/update_plan.h"

namespace norwen {
namespace {

constexpr std::string_view kRecordSuffix = ".record";
// Must equal the suffix data_name() adds: open() recognises data files by this one and builds
// their names with the other.
constexpr std::string_view kDataSuffix = ".partial";
// Changing this line makes every record already on disk unreadable to parse_record(), and the next
// read() then removes those partials.
constexpr std::string_view kFirstLine = "norwen partial 1";
constexpr std::size_t kStemDigits = 32;
// A record of a build of 2^20 chunks is about 262 KiB of bits.
constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

std::string record_name(const std::string& stem) {
  return stem + std::string(kRecordSuffix);
}

// Upper-case digits are refused, so a name that differs from a stem in case is not taken for a
// partial.
bool is_stem(std::string_view s) {
  return s.size() == kStemDigits && std::all_of(s.begin(), s.end(), [](char c) {
           return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
         });
}

// A sign, a space or an empty text gives nothing, and so does overflow: 18446744073709551616 is
// one past the range, which from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The rest of the next line of `text` after "<name> ", or nothing.
std::optional<std::string_view> field(std::string_view& text, std::string_view name) {
  // A line counts only with its newline, so a record cut off in the middle of a line is refused.
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  // The line is consumed before its name is checked. A mismatch thus loses it, which is harmless
  // because parse_record() gives up on any missing field.
  text.remove_prefix(end + 1);
  // An empty value passes as long as the space is there: "validator " is ten characters, one more
  // than the name, and yields an empty view.
  if (!line.starts_with(name) || line.size() < name.size() + 1 || line[name.size()] != ' ') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

// Sets what `record` holds of a data file of `size` bytes; false when it
// cannot be resumed from.
bool take_held(PartialRecord& record, std::uint64_t size) {
  // The verified chunks lie inside the data file, so a file shorter than their sum cannot contain
  // them all.
  if (record.kind == PartialKind::build) return size >= record.held;
  // Only a stream with a validator can be asked for the rest. Its record
  // was written before its first byte, so every byte of the data is its
  // own: the written ones survive a kill.
  if (record.validator.empty() || record.length == 0) return false;
  // The count in the record's text is replaced by the data's size. For a length of 1048576, data
  // of 300000 bytes holds 300000, and complete data holds 1048575. The zero check above keeps the
  // subtraction from wrapping.
  record.held = std::min(size, record.length - 1);
  // A compressed object's bytes decode to more than they are; any other's
  // count as themselves (a patch's are not counted at all).
  if (!std::string_view(record.address).ends_with(kZstdSuffix)) record.shown = record.held;
  return true;
}

}  // namespace

// The order of the lines is the one parse_record() reads them in. Values are written as they are,
// so an address or validator must not contain a newline.
std::string record_text(const PartialRecord& r) {
  std::string text(kFirstLine);
  text += "\nkind ";
  text += r.kind == PartialKind::stream ? "stream" : "build";
  text += "\naddress " + r.address;
  text += "\nlength " + std::to_string(r.length);
  text += "\nheld " + std::to_string(r.held);
  text += "\nvalidator " + r.validator;
  text += "\nshown " + std::to_string(r.shown);
  text += "\nchunks " + r.chunks;
  text += "\nend\n";
  return text;
}

std::optional<PartialRecord> parse_record(std::string_view text) {
  if (!text.starts_with(kFirstLine) || text.substr(kFirstLine.size(), 1) != "\n") {
    return std::nullopt;
  }
  text.remove_prefix(kFirstLine.size() + 1);
  PartialRecord r;
  const auto kind = field(text, "kind");
  if (!kind || (*kind != "stream" && *kind != "build")) return std::nullopt;
  r.kind = *kind == "stream" ? PartialKind::stream : PartialKind::build;
  // Each call moves `text` on by one line, so these statements must stay in the order
  // record_text() writes.
  const auto address = field(text, "address");
  const auto length = field(text, "length");
  const auto held = field(text, "held");
  const auto validator = field(text, "validator");
  const auto shown = field(text, "shown");
  const auto chunks = field(text, "chunks");
  // Comparing the whole remainder with the end line refuses both a truncated record and one with
  // anything after it.
  if (!address || !length || !held || !validator || !shown || !chunks || text != "end\n") {
    return std::nullopt;
  }
  // A held count equal to the length is accepted. An empty validator is accepted too, and
  // take_held() later refuses it for streams alone.
  const auto l = number(*length), h = number(*held), s = number(*shown);
  // `shown` counts decoded bytes, which a compressed stream's length does
  // not bound; the file's size does, which the run applies.
  if (!l || !h || !s || *h > *l || address->empty()) return std::nullopt;
  if (!std::all_of(chunks->begin(), chunks->end(), is_ascii_hex_digit)) return std::nullopt;
  r.address = std::string(*address);
  r.length = *l;
  r.held = *h;
  r.validator = std::string(*validator);
  r.shown = *s;
  r.chunks = std::string(*chunks);
  return r;
}

// The newlines keep the parts apart: without them address "a1" with length 2 and address "a" with
// length 12 would give one key. open() recomputes this name from each record, so a change to the
// key's form drops the partials already kept.
std::string partial_stem(PartialKind kind, std::string_view address, std::uint64_t length) {
  platform::Sha256 digest;
  const std::string key = std::string(kind == PartialKind::stream ? "stream\n" : "build\n") +
                          std::string(address) + "\n" + std::to_string(length);
  digest.update(key.data(), key.size());
  return digest.finish().substr(0, kStemDigits);
}

// An index past the end of the text reads as not set. For "04" and i = 5, the digit is the second,
// 4 or binary 0100, and the shift by 3 - 1 = 2 brings down a 1. Setting 0x20 lowers a letter's
// case; the text must be hexadecimal, as parse_record() ensures.
bool chunk_bit(std::string_view chunks, std::size_t i) {
  if (i / 4 >= chunks.size()) return false;
  const char c = chunks[i / 4];
  const int digit = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
  return (digit >> (3 - i % 4) & 1) != 0;
}

// Needs i < count. The text grows to one digit per four chunks, rounded up, and is not shortened:
// with count 10 and i = 6, an empty text becomes "000", then "020".
void set_chunk_bit(std::string& chunks, std::size_t count, std::size_t i) {
  chunks.resize(std::max(chunks.size(), (count + 3) / 4), '0');
  char& c = chunks[i / 4];
  int digit = is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
  digit |= 1 << (3 - i % 4);
  c = "0123456789abcdef"[digit];
}

FilePartials file_partials(const ManifestFile& file, std::string_view address) {
  FilePartials stems;
  if (file.size >= kMinPartialBytes) {
    stems.whole = partial_stem(PartialKind::stream, address, file.size);
    stems.build = partial_stem(PartialKind::build, to_lower_ascii(file.sha256), file.size);
  }
  // The compressed stream is judged by its own size: a 3 MiB file that compresses to 600 KiB can
  // have a whole stem and a build stem but no compressed one.
  if (file.zstd && *file.zstd >= kMinPartialBytes) {
    stems.compressed = partial_stem(PartialKind::stream,
                                    std::string(address) + std::string(kZstdSuffix), *file.zstd);
  }
  return stems;
}

Status PartialStore::make_folder(const std::filesystem::path& install_dir) {
  // A second call does nothing, so a store that open() has already attached to its folder can be
  // passed through here again.
  if (folder_.is_open()) return {};
  auto folder = platform::ScratchFolder::open_kept(
      install_dir, std::filesystem::path(kBookkeepingFolder) / kPartialFolder);
  if (!folder) return Error(ErrorCode::disk, folder.error().description());
  folder_ = std::move(*folder);
  return {};
}

Result<PartialStore> PartialStore::read(const std::filesystem::path& install_dir) {
  return open(install_dir, true);
}

Result<PartialStore> PartialStore::look(const std::filesystem::path& install_dir) {
  return open(install_dir, false);
}

Result<PartialStore> PartialStore::open(const std::filesystem::path& install_dir, bool tidy) {
  PartialStore store;
  std::error_code ec;
  // No folder, or one that cannot be examined, gives an empty store that is not open; returning
  // here keeps make_folder() below from creating it.
  if (!std::filesystem::is_directory(bookkeeping_path(install_dir) / kPartialFolder, ec)) {
    return store;
  }
  NORWEN_TRY(store.make_folder(install_dir));
  auto names = store.folder_.names();
  if (!names) return Error(ErrorCode::disk, names.error().description());
  // Data files are collected first because the listing may name a record before its data.
  std::unordered_set<std::string> data;
  for (const std::string& name : *names) {
    const std::string_view n = name;
    if (n.ends_with(kDataSuffix) && is_stem(n.substr(0, n.size() - kDataSuffix.size()))) {
      data.insert(name.substr(0, name.size() - kDataSuffix.size()));
    }
  }
  for (const std::string& name : *names) {
    const std::string_view n = name;
    const std::string stem(n.substr(0, kStemDigits));
    // Left for the last loop, which can judge data only once every record has been read.
    if (n.ends_with(kDataSuffix) && data.contains(stem)) continue;
    if (n.size() == kStemDigits + kRecordSuffix.size() && n.ends_with(kRecordSuffix) &&
        is_stem(stem)) {
      auto text = store.folder_.read_text(name, kRecordLimit);
      std::optional<PartialRecord> record;
      if (text) record = parse_record(*text);
      auto size = store.folder_.size_of(data_name(stem));
      // The stem is recomputed from the record's content, so a record under another object's name
      // is refused. take_held() comes last because it alters the record and needs the size checked
      // before it.
      if (record && data.contains(stem) && size &&
          partial_stem(record->kind, record->address, record->length) == stem &&
          take_held(*record, *size)) {
        store.records_.emplace(stem, std::move(*record));
        continue;
      }
      if (tidy) store.discard(stem);
      continue;
    }
    // A record's temporary, or nothing of ours.
    if (tidy) store.folder_.remove(name);
  }
  // By now records_ has just the pairs that passed, so any other data has nothing to vouch for it.
  for (const std::string& stem : data) {
    if (tidy && !store.records_.contains(stem)) store.folder_.remove(data_name(stem));
  }
  return store;
}

const PartialRecord* PartialStore::find(const std::string& stem) const {
  const auto it = records_.find(stem);
  return it == records_.end() ? nullptr : &it->second;
}

std::uint64_t PartialStore::count_shown(const std::string& stem) {
  const PartialRecord* record = find(stem);
  // The order matters: a stem without a record returns before the insert and is not marked as
  // counted.
  if (record == nullptr || !counted_.insert(stem).second) return 0;
  return record->shown;
}

std::uint64_t PartialStore::keep_only(const std::unordered_set<std::string>& wanted) {
  std::uint64_t uncounted = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    // Only bytes that count_shown() had added are answered, so the caller can take exactly those
    // back from its progress.
    if (counted_.erase(it->first) > 0) uncounted += it->second.shown;
    discard(it->first);
    it = records_.erase(it);
  }
  return uncounted;
}

bool PartialStore::claim(const std::string& stem) {
  return claimed_.insert(stem).second;
}

// A stem that was counted stays in counted_, but find() no longer knows it.
void PartialStore::release(const std::string& stem) {
  claimed_.erase(stem);
  // What the download left is on the disk now; the record read at the
  // start no longer describes it.
  records_.erase(stem);
}

void PartialStore::prune() {
  auto names = folder_.names();
  // When the folder cannot be listed, nothing is removed.
  if (!names) return;
  std::vector<std::pair<std::uint64_t, std::string>> kept;
  for (const std::string& name : *names) {
    const std::string_view n = name;
    if (!n.ends_with(kRecordSuffix)) continue;
    const std::string stem(n.substr(0, n.size() - kRecordSuffix.size()));
    auto text = folder_.read_text(name, kRecordLimit);
    std::optional<PartialRecord> record;
    if (text) record = parse_record(*text);
    auto size = folder_.size_of(data_name(stem));
    const bool held = record && size && take_held(*record, *size);
    // A pair that cannot be resumed ranks as 0 and so is among the first to go, though it stays
    // while the total is within the limit.
    kept.emplace_back(held ? record->held : 0, stem);
  }
  if (kept.size() <= kMaxPartials) return;
  // Largest first, ties broken by stem; with 66 records, those at positions 64 and 65 are
  // discarded.
  std::sort(kept.begin(), kept.end(), std::greater<>());
  for (std::size_t i = kMaxPartials; i < kept.size(); ++i) discard(kept[i].second);
}

Result<void, platform::OsError> PartialStore::save(const std::string& stem,
                                                   const PartialRecord& record) const {
  return folder_.write_text(record_name(stem), record_text(record));
}

// Zero is enough for held, since opening the store takes that count from the data file's size.
void PartialStore::begin_stream(const std::string& stem, const std::string& address,
                                std::uint64_t length, const std::string& validator) const {
  (void)save(stem, PartialRecord{.kind = PartialKind::stream,
                                 .address = address,
                                 .length = length,
                                 .held = 0,
                                 .validator = validator,
                                 .shown = 0,
                                 .chunks = {}});
}

void PartialStore::discard(const std::string& stem) const noexcept {
  folder_.remove(record_name(stem));
  folder_.remove(data_name(stem));
}

void PartialStore::forget(const std::string& stem) const noexcept {
  folder_.remove(record_name(stem));
}

std::uint64_t held_fetch_bytes(
    const UpdatePlan& plan, const PartialStore& store,
    const std::function<Result<std::string>(std::string_view sha256)>& file_address) {
  std::uint64_t held = 0;
  // `length` must be the size the download used, because it is part of the stem; another value
  // finds no record.
  const auto stream = [&](std::string_view sha256, std::string_view suffix,
                          std::uint64_t length) -> std::uint64_t {
    if (length < kMinPartialBytes) return 0;
    auto address = file_address(sha256);
    if (!address) return 0;
    const PartialRecord* kept =
        store.find(partial_stem(PartialKind::stream, *address + std::string(suffix), length));
    return kept != nullptr && kept->kind == PartialKind::stream ? std::min(kept->held, length) : 0;
  };
  // Steps with no branch below, such as a copy or a pack member, add 0.
  for (const PlannedFile& planned : plan.files) {
    if (planned.refused) continue;
    const ManifestFile& file = planned.file;
    std::uint64_t bytes = 0;
    if (std::holds_alternative<WholeObject>(planned.step)) {
      bytes = stream(file.sha256, "", file.size);
    } else if (const auto* compressed = std::get_if<CompressedObject>(&planned.step)) {
      bytes = stream(file.sha256, kZstdSuffix, compressed->size);
    } else if (const auto* patched = std::get_if<PatchFromInstalled>(&planned.step)) {
      bytes = stream(patched->patch.sha256, "", patched->patch.size);
    } else if (const auto* chunked = std::get_if<ChunksFromInstalled>(&planned.step);
               chunked != nullptr && file.size >= kMinPartialBytes) {
      // As a build takes its partial: the same list, its bits for the
      // chunks the installed file lacks.
      const PartialRecord* kept =
          store.find(partial_stem(PartialKind::build, to_lower_ascii(file.sha256), file.size));
      // The digit count must fit the list: 10 chunks need 3 digits, and a record with 2 is passed
      // over, the file adding nothing.
      if (kept == nullptr || kept->kind != PartialKind::build ||
          kept->chunks.size() != (chunked->chunks.size() + 3) / 4) {
        continue;
      }
      for (std::size_t i = 0; i < chunked->chunks.size(); ++i) {
        // A chunk the installed file has is not fetched in any case, so its bit saves nothing.
        if (chunked->found.offsets[i] != InstalledChunks::kMissing || !chunk_bit(kept->chunks, i)) {
          continue;
        }
        // A form of 0 means the chunk has no compressed size to count, so its plain size is used.
        const std::uint64_t form = chunked->form(i);
        bytes = saturating_add(bytes, form != 0 ? form : chunked->chunks[i].size);
      }
      bytes = std::min(bytes, chunked->fetched_bytes());
    }
    held = saturating_add(held, bytes);
  }
  return held;
}

}  // namespace norwen
