/*
 * Groups small distinct files into packs of zstd frames and stores each pack under the digest of
 * its own bytes. The constructor settles the plan, which files share a pack and where its frames
 * start, from the listed sizes, digests and options, before any file is read. make() writes pack k
 * to the scratch folder and fills in its record, declared() copies the records out, and store()
 * renames the packs into place. The last two use what make() recorded, so every make() must have
 * succeeded first.
 */
#include "publish_packs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "listed_file.h"
#include "platform/file_beneath.h"
#include "platform/input_file.h"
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

// Whether a pack of `bytes` closes after a member of `size` bytes and
// digest `sha256`. From half the pack size on, each member closes it with a
// chance in proportion to its size, drawn from its digest, so that packs
// are about the pack size and their ends depend on their own members: a
// changed file gives new packs around it only, not every pack after it,
// and a release that changes a few small files uploads a few packs.
bool closes_pack(std::uint64_t bytes, std::uint64_t size, std::string_view sha256,
                 const PackOptions& options) {
  // `bytes` already includes the member. With a pack size of 8 MiB, a pack under 4 MiB stays open
  // and one of 12 MiB or more closes. In between, a 1 MiB member has a chance of 1 in 4: a digest
  // starting 3fffffff draws just under 0.25 and closes the pack, one starting 40000000 draws 0.25
  // and does not.
  const std::uint64_t half = options.pack_size / 2;
  if (bytes < half) return false;
  // A pack size of 0 or 1 makes `half` 0; returning here keeps the division below from meeting it.
  if (bytes >= options.pack_size + half || half == 0) return true;
  std::uint32_t draw = 0;
  std::from_chars(sha256.data(), sha256.data() + 8, draw, 16);
  return static_cast<double>(draw) / 4294967296.0 <
         static_cast<double>(size) / static_cast<double>(half);
}

// Named by index, since the digest is known only once the whole pack is written; make() and
// store() must agree on it.
std::string scratch_name(std::size_t k) {
  return "pack-" + std::to_string(k);
}

// Whether the object at `relative` below `objects_dir` holds exactly the
// pack's bytes. A pack's name is the digest of its bytes, so one of the
// right size that hashes to its name is this very pack.
Result<bool> intact_object(const fs::path& objects_dir, const std::string& relative,
                           const Pack& pack) {
  auto opened = platform::open_beneath(objects_dir, relative);
  if (!opened) {
    const int error = opened.error().error_number;
    if (error == ENOENT || error == ELOOP || error == EINVAL) return false;
    return disk_error(objects_dir / relative, opened.error());
  }
  // A file of another length cannot be this pack, so it is turned down without being read.
  if (opened->size != pack.size) return false;
  platform::InputFile in(std::move(opened->fd));
  platform::Sha256 digest;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const auto got = in.read(buffer.data(), buffer.size());
    if (!got) return disk_error(objects_dir / relative, got.error());
    if (*got == 0) break;
    digest.update(buffer.data(), *got);
  }
  return digest.finish() == digest_hex(pack.sha256);
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that is no digit, and the rest must be a unit: "64K"
  // gives 65536, while "64k" and "64KB" are refused.
  if (text.empty() || error != std::errc() || end == text.data()) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  unsigned shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // The bound is the largest value whose shift still fits in 64 bits: 17179869183 for G, where one
  // more would wrap to 0.
  if (value == 0 || value > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return value << shift;
}

void print_packs(std::FILE* out, const PublishSummary& s) {
  const double share = cli::percent_of(s.pack_bytes, s.pack_member_bytes);
  std::fprintf(out, "  packed:         %zu packs, %llu bytes (%s, %.1f %% of their members' %s)\n",
               s.packs, static_cast<unsigned long long>(s.pack_bytes),
               cli::format_bytes(s.pack_bytes).c_str(), share,
               cli::format_bytes(s.pack_member_bytes).c_str());
}

PackPublisher::PackPublisher(const fs::path& root, std::span<const BuildFile> files,
                             std::span<const std::string> digests, const PackOptions& options,
                             int level, fs::path objects_dir, fs::path scratch)
    : root_(root),
      files_(files),
      digests_(digests),
      level_(level),
      objects_dir_(std::move(objects_dir)),
      scratch_(std::move(scratch)) {
  // Files come sorted by path, so a folder's files lie side by side.
  std::map<std::string_view, bool> taken;
  Planned* current = nullptr;
  std::uint64_t frame_bytes = 0;
  bool close = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size == 0 || files[i].size >= options.below) continue;
    if (!taken.emplace(digests[i], true).second) continue;
    // An open pack may hold nearly 1.5 times the pack size, so a large member that would take it
    // past twice that size starts a new one. Only a member larger than that by itself makes a
    // bigger pack.
    if (current == nullptr || close || current->bytes + files[i].size > 2 * options.pack_size) {
      current = &packs_.emplace_back();
      frame_bytes = 0;
    }
    // Decided now but acted on at the next member, so no empty pack is left at the end.
    close = closes_pack(current->bytes + files[i].size, files[i].size, digests[i], options);
    // A frame ends with the member that brings it to frame_size. For a frame size of 100 and
    // members of 60, 60 and 30 bytes, frame_at becomes 0, 2.
    if (current->frame_at.empty() || frame_bytes >= options.frame_size) {
      current->frame_at.push_back(current->members.size());
      frame_bytes = 0;
    }
    current->members.push_back(i);
    current->bytes += files[i].size;
    frame_bytes += files[i].size;
  }
}

PackPublisher::~PackPublisher() = default;

Status PackPublisher::begin() {
  return scratch_.make();
}

std::uint64_t PackPublisher::bytes() const {
  std::uint64_t total = 0;
  for (const Planned& p : packs_) total += p.bytes;
  return total;
}

Status PackPublisher::make(std::size_t k, std::vector<char>& buffer,
                           const CountBytes& count_bytes) {
  Planned& planned = packs_[k];
  Pack& pack = planned.pack;
  pack = Pack{};
  const fs::path target = scratch_.path() / scratch_name(k);
  platform::OutputFile out;
  if (auto opened = out.open(target); !opened) return disk_error(target, opened.error());
  platform::Sha256 whole;
  std::optional<Error> failure;
  std::uint64_t frame_written = 0;
  const platform::ZstdSink sink = [&](std::string_view piece) {
    // This digest runs on across the frames, as it names the whole pack, while frame_written
    // starts again for each.
    whole.update(piece.data(), piece.size());
    frame_written += piece.size();
    if (auto ok = out.write(piece); !ok) {
      failure = disk_error(target, ok.error());
      return false;
    }
    return true;
  };
  const auto zstd_failed = [&](const platform::ZstdError& e) {
    // A refusal by the sink also arrives as a compressor error, so the disk error behind it goes
    // first.
    if (failure) return std::move(*failure);
    return Error(ErrorCode::disk, target.string() + ": zstd: " + e.text);
  };
  for (std::size_t f = 0; f < planned.frame_at.size(); ++f) {
    const std::size_t first = planned.frame_at[f];
    const std::size_t last =
        f + 1 < planned.frame_at.size() ? planned.frame_at[f + 1] : planned.members.size();
    std::uint64_t decoded = 0;
    // The compressor is told the frame's raw length ahead; the size checks below hold the members
    // to that sum.
    for (std::size_t m = first; m < last; ++m) decoded += files_[planned.members[m]].size;
    // One frame of its own per run of members, so that it decodes alone.
    platform::ZstdCompressor compressor(level_, decoded, 1);
    frame_written = 0;
    for (std::size_t m = first; m < last; ++m) {
      const BuildFile& file = files_[planned.members[m]];
      NORWEN_ASSIGN_OR_RETURN(platform::InputFile in, open_listed_file(root_, file));
      platform::Sha256 digest;
      std::uint64_t read = 0;
      for (;;) {
        const auto got = in.read(buffer.data(), buffer.size());
        if (!got) return disk_error(file.source, got.error());
        if (*got == 0) break;
        const std::string_view piece(buffer.data(), *got);
        read += piece.size();
        if (read > file.size) return changed_error(file);
        digest.update(piece.data(), piece.size());
        count_bytes(piece.size());
        if (auto ok = compressor.compress(piece, sink); !ok) return zstd_failed(ok.error());
      }
      // A file that shrank, or kept its length with other bytes, shows only here, when its bytes
      // are already in the frame, so the whole pack fails.
      if (read != file.size || digest.finish() != digests_[planned.members[m]]) {
        return changed_error(file);
      }
      // The text has just matched a computed digest, so it parses. Members are recorded in the
      // order in which the frames count them off.
      pack.members.push_back(*parse_digest_hex(digests_[planned.members[m]]));
    }
    // The last bytes reach the sink here, so frame_written is the frame's length only afterwards.
    if (auto ok = compressor.finish(sink); !ok) return zstd_failed(ok.error());
    pack.frames.push_back(PackFrame{frame_written, last - first});
    pack.size += frame_written;
  }
  if (auto closed = out.close(); !closed) return disk_error(target, closed.error());
  pack.sha256 = *parse_digest_hex(whole.finish());
  return {};
}

std::vector<Pack> PackPublisher::declared() const {
  std::vector<Pack> out;
  out.reserve(packs_.size());
  for (const Planned& p : packs_) out.push_back(p.pack);
  return out;
}

Status PackPublisher::store(const fs::path& out_dir, PublishSummary& summary) {
  for (std::size_t k = 0; k < packs_.size(); ++k) {
    const Planned& planned = packs_[k];
    const std::string digest = digest_hex(planned.pack.sha256);
    ++summary.packs;
    summary.pack_bytes += planned.pack.size;
    summary.pack_member_bytes += planned.bytes;
    const std::string relative = object_path(digest);
    NORWEN_ASSIGN_OR_RETURN(const bool intact, intact_object(objects_dir_, relative, planned.pack));
    // A pack already stored adds nothing to upload_bytes, and its new copy stays in the scratch
    // folder.
    if (intact) {
      ++summary.reused_objects;
      continue;
    }
    const fs::path target = objects_dir_ / relative;
    std::error_code ec;
    // Looked up before the rename, which fills the name. Links are not followed, so a dangling one
    // counts as replaced.
    const bool there = fs::symlink_status(target, ec).type() != fs::file_type::not_found;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return disk_error(target.parent_path(), ec);
    // The run holds OUT_DIR: what lies at the name now is what was examined.
    fs::rename(scratch_.path() / scratch_name(k), target, ec);
    if (ec) return disk_error(target, ec);
    if (there)
      summary.replaced_objects.push_back(target.lexically_relative(out_dir).generic_string());
    ++summary.new_objects;
    summary.upload_bytes += planned.pack.size;
  }
  return {};
}

}  // namespace norwen::publish
