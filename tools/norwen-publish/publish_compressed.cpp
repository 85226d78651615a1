/*
 * Finds or makes a zstd form for distinct file contents and moves the new forms into the object
 * store. The constructor picks one source file per digest, begin() makes the scratch folder, and
 * prepare() tries the stored form first and compresses the file only when that one cannot be kept.
 * The outcome stays in each Object, which declared() and store() read without a lock, so both
 * belong after the last prepare().
 */
#include "publish_compressed.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "listed_file.h"
#include "platform/file_beneath.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "progress_bar.h"
#include "publish_errors.h"
#include "release/install_path.h"
#include "release/release_layout.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

// From this size on a file is compressed on several threads: below it, the
// other files keep the cores busy.
constexpr std::uint64_t kThreadedSize = 32 << 20;

}  // namespace

std::uint64_t most_that_pays(std::uint64_t size) {
  // A twentieth, rounded up: 100 bytes must save 5 and leave 95, 101 bytes must save 6 and leave
  // 95 too. Sizes 0 and 1 give 0, so no form pays for them.
  const std::uint64_t saving = size / 20 + (size % 20 != 0 ? 1 : 0);
  return size > saving ? size - saving : 0;
}

bool compression_pays(std::uint64_t size, std::uint64_t compressed) {
  return compressed > 0 && compressed <= most_that_pays(size);
}

std::optional<int> parse_zstd_level(std::string_view text) {
  int level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  // from_chars may stop early, so its end is compared too: "19" passes, while "19x" and "+3" do
  // not.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      level < platform::kZstdMinLevel || level > platform::kZstdMaxLevel) {
    return std::nullopt;
  }
  return level;
}

void print_compressed(std::FILE* out, const PublishSummary& s) {
  const double share = cli::percent_of(s.compressed_bytes, s.compressed_raw_bytes);
  std::fprintf(out, "  compressed:     %zu objects, %llu bytes (%s, %.1f %% of their %s)\n",
               s.compressed_objects, static_cast<unsigned long long>(s.compressed_bytes),
               cli::format_bytes(s.compressed_bytes).c_str(), share,
               cli::format_bytes(s.compressed_raw_bytes).c_str());
}

CompressedObjects::CompressedObjects(const fs::path& root, std::span<const BuildFile> files,
                                     std::span<const std::string> digests, int level,
                                     unsigned threads, fs::path objects_dir, fs::path scratch)
    : root_(root),
      files_(files),
      level_(level),
      threads_(threads),
      objects_dir_(std::move(objects_dir)),
      scratch_(std::move(scratch)) {
  // The map keeps the first index for each digest, so files of equal content share one object.
  // Walking it yields the digests in ascending order, which the binary search in declared()
  // depends on.
  std::map<std::string_view, std::size_t> first_of;
  for (std::size_t i = 0; i < digests.size(); ++i) first_of.emplace(digests[i], i);
  objects_.reserve(first_of.size());
  for (const auto& [sha256, i] : first_of) {
    // Nothing smaller than a frame's own header and block header can pay.
    if (files[i].size > 16) objects_.push_back(Object{std::string(sha256), i});
  }
}

CompressedObjects::~CompressedObjects() = default;

Status CompressedObjects::begin() {
  return scratch_.make();
}

std::uint64_t CompressedObjects::bytes() const {
  std::uint64_t total = 0;
  for (const Object& object : objects_) total += files_[object.file].size;
  return total;
}

// True means the stored form stays and object.size is set; false sends the object on to
// compress(). An absent form leaves `replace` unset, while one that is there but turned down sets
// it, so that store_form() can list it as replaced.
Result<bool> CompressedObjects::keep_existing(Object& object, std::vector<char>& buffer,
                                              const CountBytes& count_bytes) const {
  const std::string relative = zstd_object_path(object.sha256);
  auto opened = platform::open_beneath(objects_dir_, relative);
  if (!opened) {
    const int error = opened.error().error_number;
    if (error == ENOENT) return false;
    if (error == ELOOP || error == EINVAL) return object.replace = true, false;
    return disk_error(objects_dir_ / relative, opened.error());
  }
  const std::uint64_t size = files_[object.file].size;
  // Tested before any reading: for 1000 bytes of content a stored form of 951 is turned down here,
  // and so is an empty one.
  if (!compression_pays(size, opened->size)) return object.replace = true, false;
  // Decoded and hashed: a form of other bytes would fail every player's
  // download of it, and the launcher would then fetch the raw object.
  platform::InputFile in(std::move(opened->fd));
  platform::ZstdDecoder decoder(size);
  platform::Sha256 digest;
  const platform::ZstdSink hash = [&](std::string_view piece) {
    digest.update(piece.data(), piece.size());
    // Counts decoded bytes, so a kept form adds as much progress as compressing its file would.
    count_bytes(piece.size());
    return true;
  };
  std::uint64_t read = 0;
  for (;;) {
    const auto got = in.read(buffer.data(), buffer.size());
    if (!got) return disk_error(objects_dir_ / relative, got.error());
    if (*got == 0) break;
    read += *got;
    if (!decoder.decode(std::string_view(buffer.data(), *got), hash)) {
      return object.replace = true, false;
    }
  }
  if (read != opened->size || !decoder.finish() || digest.finish() != object.sha256) {
    return object.replace = true, false;
  }
  object.size = read;
  return true;
}

Status CompressedObjects::compress(Object& object, std::vector<char>& buffer,
                                   const CountBytes& count_bytes) const {
  const BuildFile& file = files_[object.file];
  NORWEN_ASSIGN_OR_RETURN(platform::InputFile in, open_listed_file(root_, file));
  const fs::path target = scratch_.path() / (object.sha256 + ".zst");
  platform::OutputFile out;
  if (auto opened = out.open(target); !opened) return disk_error(target, opened.error());
  std::optional<Error> failure;
  std::uint64_t written = 0;
  const std::uint64_t limit = most_that_pays(file.size);
  // Stops as soon as the form can no longer pay: data that does not
  // compress costs a fraction of its time.
  const platform::ZstdSink sink = [&](std::string_view piece) {
    // Counted before the write, so the piece that passes the limit is not written. A false return
    // means too many bytes or a failed write, and only the latter fills `failure`.
    written += piece.size();
    if (written > limit) return false;
    if (auto ok = out.write(piece); !ok) {
      failure = disk_error(target, ok.error());
      return false;
    }
    return true;
  };
  platform::ZstdCompressor compressor(level_, file.size, file.size >= kThreadedSize ? threads_ : 1);
  platform::Sha256 digest;
  std::uint64_t read = 0;
  bool pays = true;
  for (;;) {
    const auto got = in.read(buffer.data(), buffer.size());
    if (!got) return disk_error(file.source, got.error());
    if (*got == 0) break;
    const std::string_view piece(buffer.data(), *got);
    digest.update(piece.data(), piece.size());
    read += piece.size();
    count_bytes(piece.size());
    if (read > file.size) return changed_error(file);
    if (!compressor.compress(piece, sink)) {
      pays = false;
      break;
    }
  }
  // Looked at before `pays`: a failed write also stops the compressor, and would otherwise pass
  // for content that does not shrink.
  if (failure) return std::move(*failure);
  if (pays) {
    if (read != file.size || digest.finish() != object.sha256) return changed_error(file);
    // The compressor may still hold output, so the limit can be passed, or a write fail, only
    // here.
    if (!compressor.finish(sink)) pays = false;
    if (failure) return std::move(*failure);
  }
  // Closing can still report a failed write, so the object becomes `made` only after it.
  if (auto closed = out.close(); !closed) return disk_error(target, closed.error());
  if (!pays) {
    std::error_code ignored;
    fs::remove(target, ignored);
    // Adds the part left unread, so that progress still reaches the full size: a 100 MB file given
    // up after 8 MB adds the other 92.
    count_bytes(file.size - std::min(file.size, read));
    return {};
  }
  object.state = State::made;
  object.size = written;
  return {};
}

Status CompressedObjects::prepare(std::size_t k, std::vector<char>& buffer,
                                  const CountBytes& count_bytes) {
  // A call changes objects_[k] alone, and its scratch file is named by a digest no other object
  // has. Calls running at once each need a buffer of their own.
  Object& object = objects_[k];
  NORWEN_ASSIGN_OR_RETURN(const bool kept, keep_existing(object, buffer, count_bytes));
  if (kept) {
    object.state = State::kept;
    return {};
  }
  return compress(object, buffer, count_bytes);
}

std::optional<std::uint64_t> CompressedObjects::declared(std::string_view sha256) const {
  const auto it = std::lower_bound(
      objects_.begin(), objects_.end(), sha256,
      [](const Object& object, std::string_view digest) { return object.sha256 < digest; });
  // Contents too small to be listed and those whose form did not pay have no length to declare.
  if (it == objects_.end() || it->sha256 != sha256 || it->state == State::none) {
    return std::nullopt;
  }
  return it->size;
}

Status store_form(const fs::path& scratch, const fs::path& objects_dir, const fs::path& out_dir,
                  const std::string& sha256, std::uint64_t size, std::uint64_t raw_size, bool kept,
                  bool replaces, PublishSummary& summary) {
  // Kept forms count in these totals as well; only moved ones add to new_objects and upload_bytes.
  ++summary.compressed_objects;
  summary.compressed_bytes += size;
  summary.compressed_raw_bytes += raw_size;
  if (kept) {
    ++summary.reused_objects;
    return {};
  }
  const fs::path target = objects_dir / zstd_object_path(sha256);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return disk_error(target.parent_path(), ec);
  // The run holds OUT_DIR: what lies at the name now is what was examined.
  fs::rename(scratch / (sha256 + ".zst"), target, ec);
  if (ec) return disk_error(target, ec);
  if (replaces)
    summary.replaced_objects.push_back(target.lexically_relative(out_dir).generic_string());
  ++summary.new_objects;
  summary.upload_bytes += size;
  return {};
}

// Meant to run once: the renames empty the scratch folder, so a second call would not find the new
// forms there.
Status CompressedObjects::store(const fs::path& out_dir, PublishSummary& summary) {
  for (const Object& object : objects_) {
    if (object.state == State::none) continue;
    NORWEN_TRY(store_form(scratch_.path(), objects_dir_, out_dir, object.sha256, object.size,
                          files_[object.file].size, object.state == State::kept, object.replace,
                          summary));
  }
  return {};
}

}  // namespace norwen::publish
