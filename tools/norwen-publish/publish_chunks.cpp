#include "publish_chunks.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <random>

#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "release/install_path.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadSize = 1 << 20;

Error read_error(const BuildFile& file, const platform::OsError& error) {
  return Error(ErrorCode::disk, file.source.string() + ": " + error.text());
}

Error changed_error(const BuildFile& file) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) +
                                    ": the file changed while it was being published");
}

fs::path object_path(const fs::path& files_dir, const Sha256Bytes& sha256) {
  const std::string hex = digest_hex(sha256);
  return files_dir / hex.substr(0, 2) / hex;
}

std::string temp_suffix() {
  std::random_device device;
  return ".tmp-" + std::to_string(device());
}

}  // namespace

std::optional<ChunkerParams> parse_chunk_sizes(std::string_view text) {
  std::uint32_t sizes[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view number = text.substr(0, comma);
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), sizes[i]);
    if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
      return std::nullopt;
    }
    text.remove_prefix(std::min(text.size(), comma + 1));
  }
  const ChunkerParams params{sizes[0], sizes[1], sizes[2]};
  if (!chunker_params_supported(params)) return std::nullopt;
  return params;
}

ChunkPublisher::ChunkPublisher(std::span<const BuildFile> files,
                               std::span<const std::string> digests, const ChunkerParams& params)
    : files_(files), digests_(digests), params_(params) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size >= kChunkedFileMinSize) chunked_.push_back(i);
  }
  chunks_.resize(chunked_.size());
}

std::uint64_t ChunkPublisher::bytes_to_cut() const {
  std::uint64_t total = 0;
  for (const std::size_t i : chunked_) total += files_[i].size;
  return total;
}

Status ChunkPublisher::cut(std::size_t k, std::atomic<std::uint64_t>& bytes_read) {
  const BuildFile& file = files_[chunked_[k]];
  platform::PositionedFile in;
  if (auto opened = in.open_for_reading(file.source); !opened) {
    return read_error(file, opened.error());
  }
  std::vector<ChunkRef>& out = chunks_[k];
  out.clear();
  // The whole file is hashed again on the way, so that a file rewritten
  // since the hashing pass cannot get a list of other bytes than its digest.
  platform::Sha256 whole;
  ChunkStream cut(params_);
  std::uint64_t offset = 0;
  for (;;) {
    while (const auto chunk = cut.next()) {
      platform::Sha256 digest;
      digest.update(chunk->data(), chunk->size());
      whole.update(chunk->data(), chunk->size());
      out.push_back(ChunkRef{*parse_digest_hex(digest.finish()), chunk->size()});
    }
    if (cut.ended()) break;
    const auto room = cut.room();
    auto n = in.read_at(offset, std::span<char>(reinterpret_cast<char*>(room.data()),
                                                std::min(room.size(), kReadSize)));
    if (!n) return read_error(file, n.error());
    offset += *n;
    bytes_read += *n;
    cut.filled(*n);
  }
  if (offset != file.size || whole.finish() != digests_[chunked_[k]]) return changed_error(file);
  return {};
}

ChunkLists ChunkPublisher::lists() const {
  ChunkLists::Builder builder;
  for (std::size_t k = 0; k < chunked_.size(); ++k) {
    builder.begin(chunked_[k]);
    for (const ChunkRef& chunk : chunks_[k]) builder.add(chunk);
    builder.end();
  }
  return builder.finish();
}

Status ChunkPublisher::plan_objects(const fs::path& files_dir, std::size_t& new_objects,
                                    std::uint64_t& new_bytes, std::size_t& reused_objects) {
  // A chunk that is also a whole file, or shared by two files, is one object.
  std::map<Sha256Bytes, Object> distinct;
  for (std::size_t k = 0; k < chunked_.size(); ++k) {
    std::uint64_t offset = 0;
    for (const ChunkRef& chunk : chunks_[k]) {
      distinct.emplace(chunk.sha256, Object{chunk.sha256, chunked_[k], offset, chunk.size});
      offset += chunk.size;
    }
  }
  std::map<std::string, std::uint64_t> whole_files;
  for (std::size_t i = 0; i < files_.size(); ++i) whole_files.emplace(digests_[i], files_[i].size);
  to_write_.clear();
  for (const auto& [sha256, object] : distinct) {
    // The whole file of the same digest is written (or kept) by the caller.
    if (whole_files.contains(digest_hex(sha256))) continue;
    const fs::path target = object_path(files_dir, sha256);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
      const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(target, ec) : 0;
      if (!fs::is_regular_file(status) || ec || size != object.size) {
        return Error(ErrorCode::disk,
                     "object " + target.string() + " is already there but is not " +
                         std::to_string(object.size) + " bytes long; remove it and publish again");
      }
      ++reused_objects;
      continue;
    }
    to_write_.push_back(object);
    ++new_objects;
    new_bytes += object.size;
  }
  return {};
}

Status ChunkPublisher::write_object(std::size_t k, const fs::path& files_dir,
                                    std::atomic<std::uint64_t>& bytes_written) const {
  const Object& object = to_write_[k];
  const BuildFile& file = files_[object.file];
  const fs::path target = object_path(files_dir, object.sha256);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(ErrorCode::disk, target.parent_path().string() + ": " + ec.message());

  platform::PositionedFile in;
  if (auto opened = in.open_for_reading(file.source); !opened) {
    return read_error(file, opened.error());
  }
  fs::path temp = target;
  temp += temp_suffix();
  platform::OutputFile out;
  if (auto opened = out.open(temp); !opened) {
    return Error(ErrorCode::disk, temp.string() + ": " + opened.error().text());
  }
  const auto fail = [&](Error error) -> Status {
    (void)out.close();
    fs::remove(temp, ec);
    return error;
  };
  // At most the maximum chunk size: a chunk is read whole, then written.
  auto buffer = std::make_unique_for_overwrite<char[]>(object.size);
  auto n = in.read_at(object.offset, std::span<char>(buffer.get(), object.size));
  if (!n) return fail(read_error(file, n.error()));
  platform::Sha256 digest;
  digest.update(buffer.get(), *n);
  if (*n != object.size || digest.finish() != digest_hex(object.sha256)) {
    return fail(changed_error(file));
  }
  if (auto written = out.write(std::string_view(buffer.get(), *n)); !written) {
    return fail(Error(ErrorCode::disk, temp.string() + ": " + written.error().text()));
  }
  if (auto closed = out.close(); !closed) {
    return fail(Error(ErrorCode::disk, temp.string() + ": " + closed.error().text()));
  }
  const int rc = platform::rename_no_replace(temp, target);
  if (rc != 0) fs::remove(temp, ec);
  if (rc != 0 && rc != EEXIST) {
    return Error(ErrorCode::disk, target.string() + ": " + platform::os_error(rc).text());
  }
  bytes_written += object.size;
  return {};
}

}  // namespace norwen::publish
