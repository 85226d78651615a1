/*
 * Pairs the content a path held in an earlier release with its new content, and keeps a binary
 * patch between them where it costs a player clearly less than the cheapest other route. begin()
 * has to run first: it makes the scratch folder and settles the list of candidates, whose indexes
 * then name both the make() calls and the scratch files. make() records its outcome in its own
 * candidate alone, so parallel calls have only the window budget to contend for. declared() and
 * store() read those outcomes once the make() calls are over. store() renames the patches to their
 * digests' names, and the destructor removes whatever is left in scratch.
 */
#include "publish_patches.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/ascii.h"
#include "listed_file.h"
#include "platform/file_beneath.h"
#include "platform/input_file.h"
#include "platform/mapped_file.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "platform/zstd_patch.h"
#include "progress_bar.h"
#include "release/chunker.h"
#include "release/install_path.h"
#include "release/release_layout.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

// This floor decides up to 20480 bytes, where 5 % also comes to 1024; above that the percentage
// asks for more.
constexpr std::uint64_t kLeastSaving = 1024;

// Hashing of mapped bytes goes in pieces of this size.
constexpr std::size_t kHashPiece = 1 << 20;

Error disk_error(const fs::path& path, platform::OsError error) {
  error.context = path.string();
  return platform::to_error(ErrorCode::disk, error);
}

Error disk_error(const fs::path& path, const std::error_code& ec) {
  return Error(ErrorCode::disk, path.string() + ": " + ec.message());
}

Error changed_error(const BuildFile& file) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(file.path) +
                                    ": the file changed while it was being published");
}

// The largest patch that pays against `other` bytes, or 0 when none can.
std::uint64_t most_that_pays(std::uint64_t other) {
  // Dividing before rounding up cannot overflow, as adding 19 first could. For 100001 bytes the
  // saving is 5000 + 1 = 5001, so the largest patch that pays is 95000.
  const std::uint64_t saving = std::max(other / 20 + (other % 20 != 0 ? 1 : 0), kLeastSaving);
  // The comparison keeps the unsigned subtraction from wrapping: 1024 bytes or fewer give 0, while
  // 1500 give 476.
  return other > saving ? other - saving : 0;
}

std::string digest_of(std::span<const char> bytes) {
  platform::Sha256 digest;
  for (std::size_t at = 0; at < bytes.size(); at += kHashPiece) {
    const std::size_t n = std::min(kHashPiece, bytes.size() - at);
    digest.update(bytes.data() + at, n);
  }
  return digest.finish();
}

// The bytes a launcher that holds `base` would fetch to build a file of
// the chunk list `list` (cut with `params`): each distinct chunk that no
// piece of the base, cut the same way, matches, by its compressed form when
// it has one. Also the base's own digest, taken on the way.
std::pair<std::uint64_t, std::string> chunk_route(std::span<const char> base,
                                                  const FileChunks& list,
                                                  const ChunkerParams& params) {
  // Keyed by digest and size together, the same pair a ChunkRef carries, so a lookup needs both to
  // agree.
  std::set<std::pair<Sha256Bytes, std::uint64_t>> held;
  platform::Sha256 whole;
  const auto* data = reinterpret_cast<const unsigned char*>(base.data());
  for (std::size_t at = 0; at < base.size();) {
    // The cutter is shown at most params.max bytes, fewer near the end. Each piece starts where
    // the last one ended, so the pieces cover the base without gaps and `whole` comes out as the
    // digest of the entire base.
    const std::size_t n = next_chunk_size(
        params, std::span(data + at, std::min<std::size_t>(params.max, base.size() - at)));
    platform::Sha256 piece;
    piece.update(base.data() + at, n);
    whole.update(base.data() + at, n);
    held.emplace(*parse_digest_hex(piece.finish()), n);
    at += n;
  }
  std::uint64_t fetched = 0;
  std::set<std::pair<Sha256Bytes, std::uint64_t>> counted;
  for (std::size_t i = 0; i < list.chunks.size(); ++i) {
    const ChunkRef& chunk = list.chunks[i];
    const auto key = std::pair(chunk.sha256, chunk.size);
    // The order matters: a held chunk costs nothing, and one that repeats in the list is paid for
    // once. With A held, B of 100 bytes with a 60-byte form and C of 50 bytes without one, the
    // list A, B, B, C costs 60 + 50 = 110.
    if (held.contains(key) || !counted.insert(key).second) continue;
    // `forms` may be shorter than `chunks`; a missing entry counts like 0, meaning no compressed
    // form, and the raw size is charged.
    const std::uint64_t form = i < list.forms.size() ? list.forms[i] : 0;
    fetched += form != 0 ? form : chunk.size;
  }
  return {fetched, whole.finish()};
}

// Keeps the patch makers' memory in bounds: libzstd's tables grow with the
// window, so large patches take turns while small ones run side by side.
class WindowBudget {
 public:
  // Blocks until the window fits. Two windows of 512 MiB fill the budget and a third waits; one of
  // 2 GiB waits until nothing is in use, then keeps the others out until it is given back. Every
  // take() needs a give() of the same amount.
  void take(std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    // One alone always runs, however large.
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= kBudget; });
    used_ += bytes;
  }
  void give(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    // All waiters are woken because they ask for different amounts: a single one chosen might
    // still not fit while another would.
    freed_.notify_all();
  }

 private:
  static constexpr std::uint64_t kBudget = std::uint64_t{1} << 30;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

// One budget for the whole process, since the memory it bounds is shared by every thread making
// patches. The static is built once even when first calls race.
WindowBudget& window_budget() {
  static WindowBudget budget;
  return budget;
}

}  // namespace

// The test for 0 is needed because the limit itself can be 0, which an empty patch would otherwise
// meet. make() applies the same limit while it compresses.
bool patch_pays(std::uint64_t other, std::uint64_t patch) {
  return patch > 0 && patch <= most_that_pays(other);
}

// The last figure sums what the other routes would have cost, not the sizes of the files patched.
void print_patches(std::FILE* out, const PublishSummary& s) {
  std::fprintf(out, "  patches:        %zu, %llu bytes (%s) in place of %s\n", s.patches,
               static_cast<unsigned long long>(s.patch_bytes),
               cli::format_bytes(s.patch_bytes).c_str(),
               cli::format_bytes(s.patch_replaced_bytes).c_str());
}

// Touches no disk. The spans and the manifest pointers are kept as they are, so the listing, the
// digests and the manifests must outlive this object.
PatchObjects::PatchObjects(const fs::path& root, std::span<const BuildFile> files,
                           std::span<const std::string> digests,
                           std::vector<const Manifest*> previous, int level, fs::path objects_dir,
                           fs::path scratch)
    : root_(root),
      files_(files),
      digests_(digests),
      previous_(std::move(previous)),
      level_(level),
      objects_dir_(std::move(objects_dir)),
      scratch_(std::move(scratch)) {}

// Without the flag, an object whose begin() never made the folder would delete whatever lies at
// that path. Errors are dropped because a destructor has no way to report them.
PatchObjects::~PatchObjects() {
  if (!made_scratch_) return;
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

Status PatchObjects::begin(const WholeBytes& whole_bytes, const ChunkLists* chunks,
                           const std::optional<ChunkerParams>& params) {
  std::error_code ec;
  // A folder that does not exist is no error here; `ec` is set only when something old could not
  // be removed.
  fs::remove_all(scratch_, ec);
  if (ec) return disk_error(scratch_, ec);
  fs::create_directories(scratch_, ec);
  if (ec) return disk_error(scratch_, ec);
  made_scratch_ = true;
  params_ = params;

  // Each earlier release's files by path: a file's previous version is the
  // content its path held there.
  std::vector<std::unordered_map<std::string_view, ManifestFileView>> by_path(previous_.size());
  for (std::size_t p = 0; p < previous_.size(); ++p) {
    // emplace keeps the first entry should a path come twice.
    for (const ManifestFileView file : previous_[p]->files) by_path[p].emplace(file.path, file);
  }
  std::set<std::pair<std::string, std::string>> seen;  // base, target
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const BuildFile& file = files_[i];
    for (const auto& paths : by_path) {
      const auto it = paths.find(file.path);
      if (it == paths.end()) continue;
      // Lower case, because this text is compared with computed digests here and again in make().
      std::string base = to_lower_ascii(std::string(it->second.sha256));
      // Unchanged content needs no patch. The pair is remembered so that two releases with the
      // same old content, or two files with the same old and new contents, yield one candidate.
      if (base == digests_[i] || !seen.emplace(base, digests_[i]).second) continue;
      // Past the window, the file goes by chunks or whole.
      if (platform::zstd_patch_window_log(it->second.size, file.size) == 0) continue;
      // Only what the store holds can be patched from.
      auto held = platform::open_beneath(objects_dir_, object_path(base));
      // Only presence and size are checked here; hashing the base is left to make(). An open that
      // fails for whatever reason just drops the candidate.
      if (!held || held->size != it->second.size) continue;
      Candidate c;
      c.base = std::move(base);
      c.base_size = it->second.size;
      c.file = i;
      // Starts as the cost of fetching the file whole; make() lowers it when the chunk route turns
      // out cheaper.
      c.other = whole_bytes(i);
      if (chunks != nullptr && params_) {
        if (const auto list = chunks->find(i)) c.chunks = *list;
      }
      candidates_.push_back(std::move(c));
    }
  }
  // Sorting comes last because the index of a candidate names its scratch file, so the order must
  // not change afterwards. Being stable, it leaves targets of equal size in listing order.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     return files_[a.file].size > files_[b.file].size;
                   });
  return {};
}

// A file with two usable bases is counted twice, which matches make(): each call that succeeds
// reports its target's size once, whether or not a patch results.
std::uint64_t PatchObjects::bytes() const {
  std::uint64_t total = 0;
  for (const Candidate& c : candidates_) total += files_[c.file].size;
  return total;
}

// Success does not mean that a patch exists: when the base is unusable or the patch does not pay,
// the call returns no error and `made` stays false. The buffer goes unused, since both files are
// mapped.
Status PatchObjects::make(std::size_t k, std::vector<char>&, const CountBytes& count_bytes) {
  Candidate& c = candidates_[k];
  const BuildFile& file = files_[c.file];
  // Never 0 here, as begin() dropped the pairs without a window and the sizes are the same ones.
  const int window_log = platform::zstd_patch_window_log(c.base_size, file.size);
  const std::uint64_t window = std::uint64_t{1} << window_log;
  window_budget().take(window);
  // Gives the window back on every return below. Declared before the mappings and the compressor,
  // it is destroyed after them, so the budget is freed only once their memory is.
  struct Give {
    std::uint64_t bytes;
    ~Give() { window_budget().give(bytes); }
  } give{window};

  const fs::path base_path = objects_dir_ / object_path(c.base);
  auto opened = platform::open_beneath(objects_dir_, object_path(c.base));
  if (!opened) {
    // Gone or swapped since the listing: no patch from it.
    if (opened.error().error_number == ENOENT || opened.error().error_number == ELOOP ||
        opened.error().error_number == EINVAL) {
      count_bytes(file.size);
      return {};
    }
    return disk_error(base_path, opened.error());
  }
  // Checked before mapping, because touching mapped pages past the end of a shorter file would
  // kill the process.
  if (opened->size != c.base_size) {
    count_bytes(file.size);
    return {};
  }
  NORWEN_ASSIGN_OR_RETURN(const platform::MappedFile base, [&]() -> Result<platform::MappedFile> {
    auto mapped = platform::MappedFile::map(opened->fd, c.base_size);
    if (!mapped) return disk_error(base_path, mapped.error());
    return std::move(*mapped);
  }());
  // A damaged object is never patched from: its players would get a patch
  // that applies to nothing they have.
  std::string base_digest;
  if (c.chunks) {
    auto [fetched, digest] = chunk_route(base.bytes(), *c.chunks, *params_);
    // With 400000 bytes for the whole file and 90000 by chunks, the patch has to beat 90000, so
    // its limit is 85500.
    c.other = std::min(c.other, fetched);
    base_digest = std::move(digest);
  } else {
    base_digest = digest_of(base.bytes());
  }
  const std::uint64_t limit = most_that_pays(c.other);
  if (base_digest != c.base || limit == 0) {
    count_bytes(file.size);
    return {};
  }

  NORWEN_ASSIGN_OR_RETURN(platform::UniqueFd target_fd, open_listed_fd(root_, file));
  auto target = platform::MappedFile::map(target_fd, file.size);
  if (!target) return disk_error(file.source, target.error());
  // Unlike a damaged base, a changed target is an error: its digest already stands for this file
  // in the release.
  if (digest_of(target->bytes()) != digests_[c.file]) return changed_error(file);

  // The index keeps parallel calls out of each other's files, and store() rebuilds the same name
  // from it.
  const fs::path scratch = scratch_ / (std::to_string(k) + ".patch");
  platform::OutputFile out;
  if (auto made = out.open(scratch); !made) return disk_error(scratch, made.error());
  platform::Sha256 digest;
  std::uint64_t written = 0;
  // Tells the sink's two reasons for stopping apart: set for a write that failed, empty for a
  // patch that grew past the limit.
  std::optional<Error> failure;
  const platform::ZstdSink sink = [&](std::string_view piece) {
    written += piece.size();
    // Stops as soon as the patch can no longer pay.
    if (written > limit) return false;
    digest.update(piece.data(), piece.size());
    if (auto ok = out.write(piece); !ok) {
      failure = disk_error(scratch, ok.error());
      return false;
    }
    return true;
  };
  platform::ZstdPatchCompressor compressor(level_, base.bytes(), file.size);
  const bool pays =
      static_cast<bool>(compressor.compress({target->bytes().data(), file.size}, sink));
  count_bytes(file.size);
  // Has to come before the `pays` test, which would pass a disk error off as a patch not worth
  // keeping.
  if (failure) return std::move(*failure);
  if (auto closed = out.close(); !closed) return disk_error(scratch, closed.error());
  if (!pays) {
    std::error_code ignored;
    fs::remove(scratch, ignored);
    return {};
  }
  // The target is read once more after the patch was made from it: bytes
  // rewritten meanwhile would make a patch of another content.
  if (digest_of(target->bytes()) != digests_[c.file]) return changed_error(file);
  // Set only after the last check, so a return before this point leaves the candidate out of
  // declared() and store().
  c.made = true;
  c.sha256 = digest.finish();
  c.size = written;
  return {};
}

std::vector<FilePatch> PatchObjects::declared() const {
  std::vector<FilePatch> out;
  for (const Candidate& c : candidates_) {
    if (c.made) out.push_back(FilePatch{c.base, digests_[c.file], c.sha256, c.size});
  }
  // begin() lets each pair of base and target in once, so this order has no ties and does not
  // depend on the candidates' order by size.
  std::sort(out.begin(), out.end(), [](const FilePatch& a, const FilePatch& b) {
    return std::tie(a.target, a.base) < std::tie(b.target, b.base);
  });
  return out;
}

Status PatchObjects::store(const fs::path& out_dir, PublishSummary& summary) {
  std::set<std::string> stored;
  for (std::size_t k = 0; k < candidates_.size(); ++k) {
    const Candidate& c = candidates_[k];
    if (!c.made) continue;
    // Counted before duplicates are dropped: two candidates with identical patch bytes add two
    // patches here but one object below.
    ++summary.patches;
    summary.patch_bytes += c.size;
    summary.patch_replaced_bytes += c.other;
    const fs::path scratch = scratch_ / (std::to_string(k) + ".patch");
    // Two patches of the same bytes are one object.
    if (!stored.insert(c.sha256).second) continue;
    const fs::path target = objects_dir_ / object_path(c.sha256);
    bool replace = false;
    if (auto there = platform::open_beneath(objects_dir_, object_path(c.sha256))) {
      platform::InputFile in(std::move(there->fd));
      platform::Sha256 digest;
      std::vector<char> buffer(kHashPiece);
      std::uint64_t read = 0;
      for (;;) {
        const auto got = in.read(buffer.data(), buffer.size());
        if (!got) return disk_error(target, got.error());
        if (*got == 0) break;
        digest.update(buffer.data(), *got);
        read += *got;
      }
      // The object is kept only when both length and digest agree. The scratch copy stays behind
      // for the destructor.
      if (read == c.size && digest.finish() == c.sha256) {
        ++summary.reused_objects;
        continue;
      }
      replace = true;
    } else if (there.error().error_number != ENOENT) {
      // Something is at the name but cannot be opened as an object, so the rename goes over it and
      // the summary reports it as replaced.
      replace = true;
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return disk_error(target.parent_path(), ec);
    // The run holds OUT_DIR: what lies at the name now is what was examined.
    fs::rename(scratch, target, ec);
    if (ec) return disk_error(target, ec);
    if (replace) {
      summary.replaced_objects.push_back(target.lexically_relative(out_dir).generic_string());
    }
    ++summary.new_objects;
    summary.upload_bytes += c.size;
  }
  return {};
}

}  // namespace norwen::publish
