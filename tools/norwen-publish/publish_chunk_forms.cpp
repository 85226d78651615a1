/*
 * Gives collected chunks an optional zstd form beside the raw object. The constructor copies the
 * digests ChunkPublisher has collected, prepare() settles one entry as kept, made or without a
 * form, and declared() and store() then read those results. Each prepare() changes only its own
 * entry, so no lock is needed, but every call must have ended before declared() or store() runs.
 * The publisher is held by reference: it must outlive this object and must not collect again
 * meanwhile.
 */
#include "publish_chunk_forms.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "listed_file.h"
#include "platform/file_beneath.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/positioned_file.h"
#include "platform/sha256.h"
#include "platform/zstd_codec.h"
#include "publish_compressed.h"
#include "release/install_path.h"
#include "release/release_layout.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

Error disk_error(const fs::path& path, platform::OsError error) {
  error.context = path.string();
  return platform::to_error(ErrorCode::disk, error);
}

}  // namespace

ChunkForms::ChunkForms(const fs::path& root, const ChunkPublisher& chunks, int level,
                       fs::path objects_dir, fs::path scratch)
    : root_(root),
      chunks_(chunks),
      level_(level),
      objects_dir_(std::move(objects_dir)),
      scratch_(std::move(scratch)) {
  objects_.reserve(chunks.objects());
  // Collected in digest order, so the forms are too.
  for (std::size_t k = 0; k < chunks.objects(); ++k) {
    // The dereference relies on object_sha256() returning digest_hex() text, which parses back.
    objects_.push_back(Object{*parse_digest_hex(chunks.object_sha256(k)), k});
  }
}

std::uint64_t ChunkForms::bytes() const {
  std::uint64_t total = 0;
  for (const Object& object : objects_) total += chunks_.object_size(object.chunk);
  return total;
}

// True means the stored form can stay. False means a new one is wanted, with `replace` set when
// something unusable already lies at the name. Only a failure to open or read becomes an error.
Result<bool> ChunkForms::keep_existing(Object& object) const {
  const std::string relative = zstd_object_path(digest_hex(object.sha256));
  auto opened = platform::open_beneath(objects_dir_, relative);
  if (!opened) {
    const int error = opened.error().error_number;
    if (error == ENOENT) return false;
    if (error == ELOOP || error == EINVAL) return object.replace = true, false;
    return disk_error(objects_dir_ / relative, opened.error());
  }
  const std::uint64_t size = chunks_.object_size(object.chunk);
  // Tested before the buffer is allocated, so a huge file at this name is never read into memory.
  if (!compression_pays(size, opened->size)) return object.replace = true, false;
  // A chunk's form is smaller than the chunk, which is at most the
  // chunker's maximum: read whole, decoded and hashed.
  auto buffer = std::make_unique_for_overwrite<char[]>(opened->size);
  const platform::PositionedFile in(std::move(opened->fd));
  const auto got = in.read_at(0, std::span<char>(buffer.get(), opened->size));
  if (!got) return disk_error(objects_dir_ / relative, got.error());
  platform::ZstdDecoder decoder(size);
  platform::Sha256 digest;
  // The order matters: a short read stops before decoding, and finish() is asked only after
  // decode() succeeded. The digest covers the decoded bytes, since the name is that of the raw
  // chunk and not of the form.
  const bool decoded = *got == opened->size &&
                       decoder.decode(std::string_view(buffer.get(), *got),
                                      [&](std::string_view piece) {
                                        digest.update(piece.data(), piece.size());
                                        return true;
                                      }) &&
                       decoder.finish();
  if (!decoded || digest.finish() != digest_hex(object.sha256)) {
    return object.replace = true, false;
  }
  object.size = opened->size;
  return true;
}

Status ChunkForms::prepare(std::size_t k, const CountBytes& count_bytes) {
  Object& object = objects_[k];
  const std::uint64_t size = chunks_.object_size(object.chunk);
  NORWEN_ASSIGN_OR_RETURN(const bool kept, keep_existing(object));
  if (kept) {
    object.state = State::kept;
    // Progress counts raw chunk bytes, once per chunk on either path, so that the calls add up to
    // bytes().
    count_bytes(size);
    return {};
  }
  const BuildFile& file = chunks_.object_file(object.chunk);
  // Read again without following links, as the whole files are.
  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd fd, open_listed_fd(root_, file));
  const platform::PositionedFile in(std::move(fd));
  auto buffer = std::make_unique_for_overwrite<char[]>(size);
  const auto got =
      in.read_at(chunks_.object_offset(object.chunk), std::span<char>(buffer.get(), size));
  if (!got) return disk_error(file.source, got.error());
  platform::Sha256 digest;
  digest.update(buffer.get(), *got);
  if (*got != size || digest.finish() != digest_hex(object.sha256)) {
    return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) +
                                      ": the file changed while it was being published");
  }
  count_bytes(size);
  std::string form;
  const std::uint64_t limit = most_that_pays(size);
  // Stops as soon as the form can no longer pay, as for whole files.
  const platform::ZstdSink sink = [&](std::string_view piece) {
    // Returning false aborts the compressor, which the condition below treats as "no form" and not
    // as an error.
    if (form.size() + piece.size() > limit) return false;
    form.append(piece);
    return true;
  };
  platform::ZstdCompressor compressor(level_, size);
  if (!compressor.compress(std::string_view(buffer.get(), size), sink) ||
      !compressor.finish(sink) || !compression_pays(size, form.size())) {
    // The state stays `none`: the chunk is published raw only, and the call still succeeds.
    return {};
  }
  // Digests are distinct among the entries, so calls running at once never write the same scratch
  // file.
  const fs::path target = scratch_ / (digest_hex(object.sha256) + ".zst");
  if (auto written = platform::write_file_atomically(target, form); !written) {
    return platform::to_error(ErrorCode::disk, written.error());
  }
  object.state = State::made;
  object.size = form.size();
  return {};
}

std::optional<std::uint64_t> ChunkForms::declared(const Sha256Bytes& sha256) const {
  // lower_bound gives the first digest not below the wanted one, which may be a different digest
  // or the end, hence the checks that follow. A chunk that is also a whole file was never
  // collected and gets no length here.
  const auto it = std::lower_bound(
      objects_.begin(), objects_.end(), sha256,
      [](const Object& object, const Sha256Bytes& digest) { return object.sha256 < digest; });
  if (it == objects_.end() || it->sha256 != sha256 || it->state == State::none) {
    return std::nullopt;
  }
  return it->size;
}

Status ChunkForms::store(const fs::path& out_dir, PublishSummary& summary) {
  for (const Object& object : objects_) {
    if (object.state == State::none) continue;
    NORWEN_TRY(store_form(scratch_, objects_dir_, out_dir, digest_hex(object.sha256), object.size,
                          chunks_.object_size(object.chunk), object.state == State::kept,
                          object.replace, summary));
  }
  return {};
}

}  // namespace norwen::publish
