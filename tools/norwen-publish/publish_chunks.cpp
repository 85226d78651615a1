/*
 * Cuts large build files into content-defined chunks and stores the distinct ones as objects. The
 * stages feed each other through members: cut() fills one chunk list per file, lists() turns these
 * into manifest data, collect_objects() merges them into candidates, plan_writes() picks those to
 * write, and write_object() reads each one again from its build file. They must run in that order,
 * though cut() and write_object() may run in parallel for different indices. The files and digests
 * are spans, so the caller's arrays must outlive this object.
 */
#include "publish_chunks.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include "listed_file.h"
#include "platform/output_file.h"
#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "release/install_path.h"
#include "release/release_layout.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

// Upper limit for one read in cut(), so progress is reported at least once per MiB.
constexpr std::size_t kReadSize = 1 << 20;

Error read_error(const BuildFile& file, platform::OsError error) {
  error.context = file.source.string();
  return platform::to_error(ErrorCode::disk, error);
}

Error changed_error(const BuildFile& file) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) +
                                    ": the file changed while it was being published");
}

}  // namespace

std::optional<ChunkerParams> parse_chunk_sizes(std::string_view text) {
  std::uint32_t sizes[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first two numbers end at a comma, the third takes all that is left. For
    // "8192,32768,131072" the second pass sees "32768,131072" and the third "131072". A fourth
    // number leaves a comma in the last part, where from_chars stops early, and the text is
    // refused.
    const std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view number = text.substr(0, comma);
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), sizes[i]);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      return std::nullopt;
    }
    // On the last pass `comma` equals the text's size, so comma + 1 would be past the end without
    // the min.
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  const ChunkerParams params{sizes[0], sizes[1], sizes[2]};
  if (!chunker_params_supported(params)) return std::nullopt;
  return params;
}

ChunkPublisher::ChunkPublisher(const fs::path& root, std::span<const BuildFile> files,
                               std::span<const std::string> digests, const ChunkerParams& params)
    : root_(root), files_(files), digests_(digests), params_(params) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size >= kChunkedFileMinSize) chunked_.push_back(i);
  }
  // Sized once here and parallel to chunked_, so that cut() calls running at once each fill their
  // own inner vector and never move the outer one.
  chunks_.resize(chunked_.size());
}

std::uint64_t ChunkPublisher::bytes_to_cut() const {
  std::uint64_t total = 0;
  for (const std::size_t i : chunked_) total += files_[i].size;
  return total;
}

Status ChunkPublisher::cut(std::size_t k, const CountBytes& count_bytes) {
  const BuildFile& file = files_[chunked_[k]];
  // Read again without following links, as the whole files are: a name
  // swapped since the listing cannot lead outside the build folder.
  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_listed_fd(root_, file));
  const platform::PositionedFile in(std::move(fd));
  std::vector<ChunkRef>& out = chunks_[k];
  out.clear();
  // The whole file is hashed again on the way, so that a file rewritten
  // since the hashing phase cannot get a list of other bytes than its digest.
  platform::Sha256 whole;
  ChunkStream cut(params_);
  std::uint64_t offset = 0;
  for (;;) {
    // Takes out every finished chunk before asking for room again. At the end of the file
    // read_at() gives 0 bytes, and passing that 0 to filled() is the only sign of the end the
    // stream gets.
    while (const auto chunk = cut.next()) {
      platform::Sha256 digest;
      digest.update(chunk->data(), chunk->size());
      // Fed from the chunks and not from the reads, so a matching digest also shows that the
      // chunks joined together are the file.
      whole.update(chunk->data(), chunk->size());
      out.push_back(ChunkRef{*parse_digest_hex(digest.finish()), chunk->size()});
    }
    if (cut.ended()) break;
    const auto room = cut.room();
    auto n = in.read_at(offset, std::span<char>(reinterpret_cast<char*>(room.data()),
                                                std::min(room.size(), kReadSize)));
    if (!n) return read_error(file, n.error());
    offset += *n;
    count_bytes(*n);
    cut.filled(*n);
  }
  if (offset != file.size || whole.finish() != digests_[chunked_[k]]) return changed_error(file);
  return {};
}

ChunkLists ChunkPublisher::lists(const ChunkForm& form) const {
  ChunkLists::Builder builder;
  std::vector<std::uint64_t> forms;
  for (std::size_t k = 0; k < chunked_.size(); ++k) {
    builder.begin(chunked_[k]);
    forms.clear();
    bool any = false;
    for (const ChunkRef& chunk : chunks_[k]) {
      builder.add(chunk);
      const std::optional<std::uint64_t> size = form ? form(chunk) : std::nullopt;
      // 0 stands for a chunk without a form, which keeps the sizes aligned with the chunks: if
      // only the second of three has a form of 900 bytes, the list is 0, 900, 0. A file whose
      // chunks have none gets no such list.
      forms.push_back(size.value_or(0));
      any = any || size.has_value();
    }
    builder.end();
    if (any) builder.add_forms(chunked_[k], forms);
  }
  return builder.finish();
}

void ChunkPublisher::collect_objects() {
  // A chunk shared by two files, or by two places of one, is one object.
  std::map<Sha256Bytes, Object> distinct;
  for (std::size_t k = 0; k < chunked_.size(); ++k) {
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : chunks_[k]) {
      // emplace keeps the first place a digest was seen and ignores later ones. The map also sorts
      // by digest, and the candidates inherit that order, which ChunkForms needs for its binary
      // search.
      distinct.emplace(chunk.sha256, Object{chunk.sha256, chunked_[k], offset, chunk.size});
      offset += chunk.size;
    }
  }
  const std::set<std::string> whole_files(digests_.begin(), digests_.end());
  candidates_.clear();
  for (const auto& [sha256, object] : distinct) {
    if (!whole_files.contains(digest_hex(sha256))) candidates_.push_back(object);
  }
}

std::string ChunkPublisher::object_sha256(std::size_t k) const {
  return digest_hex(candidates_[k].sha256);
}

std::uint64_t ChunkPublisher::objects_bytes() const {
  std::uint64_t total = 0;
  for (const Object& object : candidates_) total += object.size;
  return total;
}

// `states` must hold one entry per candidate, in the same order. Absent and damaged objects both
// count as new and as bytes to upload; a damaged one is also reported by name.
void ChunkPublisher::plan_writes(std::span<const ObjectState> states, const fs::path& objects_dir,
                                 const fs::path& out_dir, PublishSummary& summary) {
  to_write_.clear();
  for (std::size_t k = 0; k < candidates_.size(); ++k) {
    if (states[k] == ObjectState::intact) {
      ++summary.reused_objects;
      continue;
    }
    Object object = candidates_[k];
    if (states[k] == ObjectState::damaged) {
      object.replace = true;
      summary.replaced_objects.push_back((objects_dir / object_path(digest_hex(object.sha256)))
                                             .lexically_relative(out_dir)
                                             .generic_string());
    }
    to_write_.push_back(object);
    ++summary.new_objects;
    summary.upload_bytes += object.size;
  }
}

std::uint64_t ChunkPublisher::bytes_to_write() const {
  std::uint64_t total = 0;
  for (const Object& object : to_write_) total += object.size;
  return total;
}

// Here `k` counts the planned writes, not the collected candidates, so the two kinds of index must
// not be mixed.
Status ChunkPublisher::write_object(std::size_t k, const fs::path& objects_dir,
                                    const CountBytes& count_bytes) const {
  const Object& object = to_write_[k];
  const BuildFile& file = files_[object.file];
  const fs::path target = objects_dir / object_path(digest_hex(object.sha256));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(ErrorCode::disk, target.parent_path().string() + ": " + ec.message());

  // Read again without following links, as the whole files are: a name
  // swapped since the listing cannot lead outside the build folder.
  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_listed_fd(root_, file));
  const platform::PositionedFile in(std::move(fd));
  // A chunk is at most the chunker's maximum: it is read whole, checked,
  // then written.
  auto buffer = std::make_unique_for_overwrite<char[]>(object.size);
  auto n = in.read_at(object.offset, std::span<char>(buffer.get(), object.size));
  if (!n) return read_error(file, n.error());
  platform::Sha256 digest;
  digest.update(buffer.get(), *n);
  // Checked before anything is written, so bytes of a changed file never land under this digest's
  // name.
  if (*n != object.size || digest.finish() != digest_hex(object.sha256)) {
    return changed_error(file);
  }
  platform::AtomicWriteOptions options;
  // One run holds the folder; what is there now is damaged and replaced.
  options.keep_existing = !object.replace;
  const auto written =
      platform::write_file_atomically(target, std::string_view(buffer.get(), object.size), options);
  if (!written) return platform::to_error(ErrorCode::disk, written.error());
  count_bytes(object.size);
  return {};
}

}  // namespace norwen::publish
