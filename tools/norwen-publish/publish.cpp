#include "publish.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/parallel_for.h"
#include "base/utf8.h"
#include "build_folder.h"
#include "listed_file.h"
#include "news_links.h"
#include "out_dir_guard.h"
#include "platform/cores.h"
#include "platform/file_beneath.h"
#include "platform/input_file.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "publish_chunk_forms.h"
#include "publish_chunks.h"
#include "publish_compressed.h"
#include "publish_packs.h"
#include "publish_patches.h"
#include "release/install_path.h"
#include "release/manifest_address.h"
#include "release/manifest_writer.h"
#include "release/release_layout.h"
#include "release/version.h"
#include "release_signing.h"
#include "url/url.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// Where new compressed forms wait, below OUT_DIR, until the manifest that
// declares them has passed the launcher's rules.
constexpr std::string_view kCompressScratch = ".norwen-publish-zstd";
// And new packs.
constexpr std::string_view kPackScratch = ".norwen-publish-packs";
// And new patches.
constexpr std::string_view kPatchScratch = ".norwen-publish-patches";

// Input the launcher could not use, or could not install faithfully.
Error bad_input(const std::string& detail) {
  return Error(ErrorCode::bad_manifest, detail);
}

Error disk_error(const platform::OsError& error) {
  return platform::to_error(ErrorCode::disk, error);
}

Error disk_error(const fs::path& path, platform::OsError error) {
  error.context = path.string();
  return disk_error(error);
}

Error disk_error(const fs::path& path, const std::error_code& ec) {
  return Error(ErrorCode::disk, path.string() + ": " + ec.message());
}

Error changed_error(const std::string& path) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(path) +
                                    ": the file changed while it was being published");
}

// The publisher's threads, and the progress they show while they work.
class Workers {
 public:
  // Work on one file, on the thread numbered `lane`.
  using Job = std::function<Status(std::size_t file, std::size_t lane)>;

  Workers(unsigned threads, const ProgressSink& progress)
      : threads_(threads), progress_(progress), buffers_(threads + 1) {}

  // Runs job(0) ... job(count - 1) on the threads while the calling thread
  // reports the `phase` about ten times a second, and once at the end. The
  // first failure stops the handing out of further files and is returned.
  Status run(PublishProgress::Phase phase, std::size_t count, std::uint64_t total_bytes,
             const Job& job) {
    shown_ = PublishProgress{phase, 0, total_bytes, 0, count};
    bytes_ = 0;
    files_ = 0;
    std::mutex mutex;
    std::optional<Error> failure;
    std::atomic<bool> failed{false};
    ParallelFor group(count, threads_, [&](std::size_t file, std::size_t lane) {
      if (failed.load(std::memory_order_relaxed)) return;
      Status status = guarded(job, file, lane);
      if (status) return;
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(status).error();
      failed = true;
    });
    while (!group.wait_for(std::chrono::milliseconds(100))) tick();
    // Whatever threads the system would not start leave their files here.
    while (group.help()) {
    }
    tick();
    if (failure) return std::move(*failure);
    return {};
  }

  // Counted by jobs as they go.
  void count_bytes(std::uint64_t bytes) { bytes_ += bytes; }
  void file_done() { ++files_; }

  // The reading buffer of `lane`.
  std::vector<char>& buffer(std::size_t lane) {
    std::vector<char>& buffer = buffers_[lane];
    if (buffer.empty()) buffer.resize(kBufferSize);
    return buffer;
  }

 private:
  static Status guarded(const Job& job, std::size_t file, std::size_t lane) noexcept {
    try {
      return job(file, lane);
    } catch (const std::exception& e) {
      return Error(ErrorCode::disk, e.what());
    } catch (...) {
      return Error(ErrorCode::disk, "unknown exception");
    }
  }

  void tick() {
    if (!progress_) return;
    shown_.done_bytes = bytes_;
    shown_.files_done = files_;
    progress_(shown_);
  }

  const unsigned threads_;
  const ProgressSink& progress_;
  std::vector<std::vector<char>> buffers_;  // by lane
  PublishProgress shown_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> files_{0};
};

struct Streamed {
  std::string sha256;
  std::uint64_t size = 0;
};

// Reads `in` (the file `source`) to its end through SHA-256, handing each
// piece to `sink` too when there is one. Fails with "disk: <source>:
// <description>", or with the sink's error.
Result<Streamed> stream_file(platform::InputFile& in, const fs::path& source,
                             std::vector<char>& buffer, Workers& workers,
                             const std::function<Status(std::string_view piece)>& sink = {}) {
  platform::Sha256 digest;
  Streamed streamed;
  for (;;) {
    const auto got = in.read(buffer.data(), buffer.size());
    if (!got) return disk_error(source, got.error());
    if (*got == 0) break;
    const std::string_view piece(buffer.data(), *got);
    digest.update(piece.data(), piece.size());
    streamed.size += piece.size();
    workers.count_bytes(piece.size());
    if (sink) NORWEN_TRY(sink(piece));
  }
  streamed.sha256 = digest.finish();
  return streamed;
}

// Copies `file` (listed below `root`) to its object `target`, checking on the
// way that the bytes are still those that were hashed. An object already
// there is kept unless `replace` (it was found damaged).
Status write_object(const fs::path& root, const BuildFile& file, const std::string& sha256,
                    const fs::path& target, bool replace, std::vector<char>& buffer,
                    Workers& workers) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return disk_error(target.parent_path(), ec);
  std::optional<Error> failure;
  const auto fill = [&](platform::OutputFile& out) {
    const auto copy = [&](std::string_view piece) -> Status {
      if (auto written = out.write(piece); !written) return disk_error(target, written.error());
      return {};
    };
    auto in = open_listed_file(root, file);
    auto streamed = in ? stream_file(*in, file.source, buffer, workers, copy)
                       : Result<Streamed>(std::move(in).error());
    if (!streamed) {
      failure = std::move(streamed).error();
    } else if (streamed->sha256 != sha256 || streamed->size != file.size) {
      failure = changed_error(file.path);
    }
    return !failure;
  };
  platform::AtomicWriteOptions options;
  options.keep_existing = !replace;
  const auto written = platform::write_file_atomically(target, fill, options);
  if (!written) return disk_error(written.error());
  if (failure) return std::move(*failure);
  return {};
}

Status check_options(const PublishOptions& o) {
  if (o.version.empty()) return bad_input("--version must not be empty");
  if (!utf8::is_valid(o.version)) return bad_input("--version is not UTF-8 text");
  if (o.launch.empty()) return bad_input("--launch is required");
  for (const std::string& arg : o.args) {
    if (!utf8::is_valid(arg))
      return bad_input("--arg " + quoted_literal(arg) + " is not UTF-8 text");
  }
  if (!o.status_url.empty()) {
    auto parsed = url::Url::parse(o.status_url);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
      return bad_input("--status-url " + quoted_literal(o.status_url) +
                       " is not an absolute http or https address");
    }
  }
  if (!o.min_launcher.empty() && !is_dotted_version(o.min_launcher)) {
    return bad_input("--min-launcher " + quoted_literal(o.min_launcher) +
                     " is not a dotted version such as 0.1.0");
  }
  if (!o.files_base.ends_with('/')) {
    // Reference resolution would drop its last segment.
    return bad_input("--files-base " + quoted_literal(o.files_base) + " must end with \"/\"");
  }
  const std::string some_manifest =
      "https://publisher.example/launcher/" + std::string(kManifestPath);
  if (!utf8::is_valid(o.files_base) || !download_base(o.files_base, some_manifest)) {
    return bad_input("--files-base " + quoted_literal(o.files_base) + " is not a usable address");
  }

  // Resolved, without a trailing separator, so that paths compare by
  // their components.
  auto resolve = [](const fs::path& p, std::error_code& ec) {
    fs::path r = fs::weakly_canonical(p, ec).lexically_normal();
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return r;
  };
  std::error_code ec;
  const fs::path build = resolve(o.build_dir, ec);
  if (ec || !fs::is_directory(build)) {
    return Error(ErrorCode::disk, o.build_dir.string() + ": not a folder");
  }
  const fs::path out = resolve(o.out_dir, ec);
  if (ec) return disk_error(o.out_dir, ec);
  auto within = [](const fs::path& inner, const fs::path& outer) {
    auto [end, ignored] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
  };
  if (within(out, build) || within(build, out)) {
    return bad_input("OUT_DIR and BUILD_DIR must not lie inside one another");
  }
  return {};
}

// The key under which two manifest paths name one file on the players' disk.
std::string file_key(std::string_view path) {
  auto relative = safe_relative_path(path);
  return fold_case(relative ? relative->generic_string() : std::string(path));
}

Result<Manifest> read_previous(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text) return disk_error(text.error());
  std::optional<Manifest> previous = read_manifest(text->view(), platform::prefer_huge_pages);
  if (!previous) return bad_input("--previous " + file.string() + ": not a manifest");
  if (Status valid = validate_manifest(*previous); !valid) {
    return bad_input("--previous " + file.string() + ": " + valid.error().text());
  }
  return std::move(*previous);
}

// What goes into the release: the build folder's files and the inputs
// besides them.
struct Listed {
  BuildListing build;
  std::string launch;  // the manifest path of the client program
  std::vector<NewsItem> news;
  std::optional<Manifest> previous;
  std::vector<Manifest> older_previous;  // the further --previous ones
  std::uint64_t bytes = 0;               // of every file
  std::optional<std::uint64_t> serial;   // the new manifest's, when signed
  std::optional<KeyFileMark> key;        // the --sign key file, kept out of the release
};

// The list phase: the options, the news file, the previous manifest and the
// build folder are checked and read; nothing is written.
Result<Listed> list_release(const PublishOptions& o) {
  NORWEN_TRY(check_options(o));
  Listed listed;
  if (o.news_file) {
    NORWEN_ASSIGN_OR_RETURN(listed.news, read_news_file(*o.news_file));
    NORWEN_TRY(check_news_links(listed.news));
  }
  if (o.previous) {
    NORWEN_ASSIGN_OR_RETURN(listed.previous, read_previous(*o.previous));
  }
  for (const fs::path& file : o.older_previous) {
    NORWEN_ASSIGN_OR_RETURN(Manifest older, read_previous(file));
    listed.older_previous.push_back(std::move(older));
  }
  NORWEN_ASSIGN_OR_RETURN(listed.build, list_build_folder(o.build_dir));
  if (o.sign) {
    NORWEN_ASSIGN_OR_RETURN(listed.key, mark_key_file(*o.sign));
    NORWEN_TRY(keep_key_out(*listed.key, listed.build.files, nullptr));
  }
  NORWEN_ASSIGN_OR_RETURN(const fs::path launch, safe_relative_path(o.launch));
  listed.launch = launch.generic_string();
  const auto& files = listed.build.files;
  if (std::none_of(files.begin(), files.end(),
                   [&](const BuildFile& f) { return f.path == listed.launch; })) {
    return bad_input("--launch " + quoted_literal(o.launch) + " names no file of the build folder");
  }
  for (const BuildFile& f : files) listed.bytes += f.size;
  return listed;
}

// The hash phase: every file's digest, in listing order. Everything is
// hashed first: only then is it known which objects are new.
Result<std::vector<std::string>> hash_files(const Listed& listed, Workers& workers) {
  const std::vector<BuildFile>& files = listed.build.files;
  std::vector<std::string> digests(files.size());
  NORWEN_TRY(workers.run(PublishProgress::Phase::hashing, files.size(), listed.bytes,
                         [&](std::size_t i, std::size_t lane) -> Status {
                           NORWEN_ASSIGN_OR_RETURN(platform::InputFile in,
                                                   open_listed_file(listed.build.root, files[i]));
                           NORWEN_ASSIGN_OR_RETURN(
                               Streamed streamed,
                               stream_file(in, files[i].source, workers.buffer(lane), workers));
                           if (streamed.size != files[i].size) return changed_error(files[i].path);
                           digests[i] = std::move(streamed.sha256);
                           workers.file_done();
                           return {};
                         }));
  return digests;
}

struct Composed {
  Manifest manifest;
  std::string document;  // the manifest's text
};

// The length of a chunk's compressed form, when it has one; a chunk that is
// a whole file has that file's form.
ChunkPublisher::ChunkForm chunk_form(const CompressedObjects* compressed,
                                     const ChunkForms* chunk_forms) {
  return [=](const ChunkRef& chunk) -> std::optional<std::uint64_t> {
    if (compressed == nullptr) return std::nullopt;
    if (auto whole = compressed->declared(digest_hex(chunk.sha256))) return whole;
    return chunk_forms ? chunk_forms->declared(chunk.sha256) : std::nullopt;
  };
}

// The compose phase: the manifest, judged by the launcher's own reader and
// rules before any byte of the release is written.
Result<Composed> compose_manifest(const PublishOptions& o, Listed& listed,
                                  const std::vector<std::string>& digests,
                                  const ChunkPublisher* chunks, const CompressedObjects* compressed,
                                  const ChunkForms* chunk_forms, const PackPublisher* packs,
                                  const PatchObjects* patches) {
  Composed composed;
  Manifest& manifest = composed.manifest;
  manifest.format = 1;
  manifest.version = o.version;
  manifest.serial = listed.serial;
  manifest.expires = o.expires;
  manifest.files_base = o.files_base;
  manifest.launch = listed.launch;
  manifest.args = o.args;
  manifest.news = std::move(listed.news);
  manifest.status_url = o.status_url;
  manifest.min_launcher = o.min_launcher;
  if (chunks != nullptr) {
    manifest.chunker = chunker_spec(o.chunk_sizes);
    manifest.chunks = chunks->lists(chunk_form(compressed, chunk_forms));
  }
  if (packs != nullptr) manifest.packs = packs->declared();
  std::set<std::string> present;
  for (std::size_t i = 0; i < listed.build.files.size(); ++i) {
    const BuildFile& file = listed.build.files[i];
    manifest.files.append(file.path, file.size, digests[i],
                          compressed ? compressed->declared(digests[i]) : std::nullopt,
                          file.executable ? std::optional(true) : std::nullopt);
    present.insert(file_key(file.path));
  }
  if (listed.previous) {
    // Compared the way the players' disk sees names, so that no path of the
    // new release is ever deleted after it was installed. A player several
    // releases behind has files that only an older release held.
    std::set<std::string> obsolete;
    std::vector<const Manifest*> earlier{&*listed.previous};
    for (const Manifest& older : listed.older_previous) earlier.push_back(&older);
    for (const Manifest* release : earlier) {
      for (const ManifestFileView old : release->files) {
        const std::string key = file_key(old.path);
        if (!present.contains(key) && obsolete.insert(key).second)
          manifest.obsolete.emplace_back(old.path);
      }
    }
    std::sort(manifest.obsolete.begin(), manifest.obsolete.end());
  }
  if (patches != nullptr) manifest.patches = patches->declared();

  NORWEN_ASSIGN_OR_RETURN(composed.document, write_manifest(manifest));
  const std::optional<Manifest> read_back =
      read_manifest(composed.document, platform::prefer_huge_pages);
  if (!read_back || !(*read_back == manifest)) {
    return Error(ErrorCode::bad_manifest, "the written manifest does not read back as written");
  }
  NORWEN_TRY(validate_manifest(*read_back));
  return composed;
}

// What lies at the object for `sha256` below `objects_dir`: nothing, the
// content itself (re-hashed: an object of the right size with other bytes
// made every player's download fail), or anything else, which is replaced:
// other bytes, a link, a FIFO. Fails with "disk: <object>: <description>"
// when it cannot be read.
Result<ObjectState> examine_object(const fs::path& objects_dir, const std::string& sha256,
                                   std::uint64_t size, std::vector<char>& buffer,
                                   Workers& workers) {
  const std::string relative = object_path(sha256);
  auto opened = platform::open_beneath(objects_dir, relative);
  if (!opened) {
    const int error = opened.error().error_number;
    if (error == ENOENT) return ObjectState::absent;
    if (error == ELOOP || error == EINVAL) return ObjectState::damaged;
    return disk_error(objects_dir / relative, opened.error());
  }
  if (opened->size != size) return ObjectState::damaged;
  platform::InputFile in(std::move(opened->fd));
  NORWEN_ASSIGN_OR_RETURN(const Streamed streamed,
                          stream_file(in, objects_dir / relative, buffer, workers));
  return streamed.sha256 == sha256 && streamed.size == size ? ObjectState::intact
                                                            : ObjectState::damaged;
}

// The store phase: one object per distinct digest; objects already there
// are re-hashed and kept when intact, the others are written. Fills in the
// summary's object counts.
Status store_objects(const fs::path& out_dir, const fs::path& objects_dir, const Listed& listed,
                     const std::vector<std::string>& digests, Workers& workers,
                     PublishSummary& summary) {
  const std::vector<BuildFile>& files = listed.build.files;
  std::map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < digests.size(); ++i) first_of.emplace(digests[i], i);
  const std::vector<std::pair<std::string, std::size_t>> objects(first_of.begin(), first_of.end());
  std::vector<ObjectState> states(objects.size());
  std::uint64_t object_bytes = 0;
  for (const auto& [sha256, i] : objects) object_bytes += files[i].size;
  NORWEN_TRY(workers.run(PublishProgress::Phase::checking, objects.size(), object_bytes,
                         [&](std::size_t k, std::size_t lane) -> Status {
                           const auto& [sha256, i] = objects[k];
                           NORWEN_ASSIGN_OR_RETURN(
                               states[k], examine_object(objects_dir, sha256, files[i].size,
                                                         workers.buffer(lane), workers));
                           workers.file_done();
                           return {};
                         }));
  std::vector<std::size_t> to_write;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const std::size_t i = objects[k].second;
    if (states[k] == ObjectState::intact) {
      ++summary.reused_objects;
      continue;
    }
    if (states[k] == ObjectState::damaged) {
      summary.replaced_objects.push_back((objects_dir / object_path(objects[k].first))
                                             .lexically_relative(out_dir)
                                             .generic_string());
    }
    to_write.push_back(k);
    ++summary.new_objects;
    summary.upload_bytes += files[i].size;
  }
  return workers.run(
      PublishProgress::Phase::writing, to_write.size(), summary.upload_bytes,
      [&](std::size_t n, std::size_t lane) -> Status {
        const std::size_t k = to_write[n];
        const std::size_t i = objects[k].second;
        NORWEN_TRY(write_object(listed.build.root, files[i], digests[i],
                                objects_dir / object_path(digests[i]),
                                states[k] == ObjectState::damaged, workers.buffer(lane), workers));
        workers.file_done();
        return {};
      });
}

// The chunk phases (--chunks): the large files cut as the launcher cuts
// them, after the hashing; their chunks stored after the whole files.
Status cut_chunks(ChunkPublisher& chunks, Workers& workers) {
  return workers.run(PublishProgress::Phase::hashing, chunks.files_to_cut(), chunks.bytes_to_cut(),
                     [&](std::size_t k, std::size_t) -> Status {
                       NORWEN_TRY(chunks.cut(k, [&](std::uint64_t n) { workers.count_bytes(n); }));
                       workers.file_done();
                       return {};
                     });
}

Status store_chunks(const fs::path& out_dir, const fs::path& objects_dir, ChunkPublisher& chunks,
                    Workers& workers, PublishSummary& summary) {
  // Chunk objects already there are re-hashed like the whole files'.
  chunks.collect_objects();
  std::vector<ObjectState> states(chunks.objects());
  NORWEN_TRY(workers.run(PublishProgress::Phase::checking, chunks.objects(), chunks.objects_bytes(),
                         [&](std::size_t k, std::size_t lane) -> Status {
                           NORWEN_ASSIGN_OR_RETURN(
                               states[k], examine_object(objects_dir, chunks.object_sha256(k),
                                                         chunks.object_size(k),
                                                         workers.buffer(lane), workers));
                           workers.file_done();
                           return {};
                         }));
  chunks.plan_writes(states, objects_dir, out_dir, summary);
  return workers.run(PublishProgress::Phase::writing, chunks.objects_to_write(),
                     chunks.bytes_to_write(), [&](std::size_t k, std::size_t) -> Status {
                       NORWEN_TRY(chunks.write_object(
                           k, objects_dir, [&](std::uint64_t n) { workers.count_bytes(n); }));
                       workers.file_done();
                       return {};
                     });
}

// The compress phase (unless --no-compress): every distinct object's form,
// kept from the store or made in the scratch folder.
Status compress_objects(CompressedObjects& compressed, Workers& workers) {
  NORWEN_TRY(compressed.begin());
  return workers.run(PublishProgress::Phase::compressing, compressed.objects(), compressed.bytes(),
                     [&](std::size_t k, std::size_t lane) -> Status {
                       NORWEN_TRY(compressed.prepare(k, workers.buffer(lane), [&](std::uint64_t n) {
                         workers.count_bytes(n);
                       }));
                       workers.file_done();
                       return {};
                     });
}

// The pack phase (unless --no-packs): every pack compressed into the
// scratch folder.
Status make_packs(PackPublisher& packs, Workers& workers) {
  NORWEN_TRY(packs.begin());
  return workers.run(PublishProgress::Phase::compressing, packs.packs(), packs.bytes(),
                     [&](std::size_t k, std::size_t lane) -> Status {
                       NORWEN_TRY(packs.make(k, workers.buffer(lane),
                                             [&](std::uint64_t n) { workers.count_bytes(n); }));
                       workers.file_done();
                       return {};
                     });
}

// The chunks' forms (--chunks, unless --no-compress), after the whole
// files'.
Status compress_chunks(ChunkForms& forms, Workers& workers) {
  return workers.run(
      PublishProgress::Phase::compressing, forms.objects(), forms.bytes(),
      [&](std::size_t k, std::size_t) -> Status {
        NORWEN_TRY(forms.prepare(k, [&](std::uint64_t n) { workers.count_bytes(n); }));
        workers.file_done();
        return {};
      });
}

// The patch phase (with a previous release, unless --no-patches): each
// changed file's patch from its earlier versions, made in the scratch folder.
Status make_patches(PatchObjects& patches, Workers& workers) {
  return workers.run(PublishProgress::Phase::patching, patches.candidates(), patches.bytes(),
                     [&](std::size_t k, std::size_t lane) -> Status {
                       NORWEN_TRY(patches.make(k, workers.buffer(lane),
                                               [&](std::uint64_t n) { workers.count_bytes(n); }));
                       workers.file_done();
                       return {};
                     });
}

// The commit phase: the manifest goes last, once the objects it names are on
// disk. Answers where it was written.
Result<fs::path> commit_manifest(const fs::path& out_dir, std::string_view document) {
  const fs::path path = out_dir / kManifestPath;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return disk_error(path.parent_path(), ec);
  // The flush covers the objects written before it too, so that after a
  // power cut the manifest never names an object that is not on disk.
  platform::AtomicWriteOptions options;
  options.sync = true;
  const auto written = platform::write_file_atomically(path, document, options);
  if (!written) return disk_error(written.error());
  return path;
}

}  // namespace

Result<std::vector<NewsItem>> read_news_file(const fs::path& file) {
  const auto text = platform::read_file(file);
  if (!text) return disk_error(text.error());
  auto fail = [&](const std::string& what) { return bad_input(file.string() + ": " + what); };
  // The publisher's own file: nlohmann reads it, and a callback notes a
  // member named twice in one object, which would otherwise pass unseen.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const auto note = [&](int, nlohmann::ordered_json::parse_event_t event,
                        nlohmann::ordered_json& parsed) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if (event == Event::object_start) open_objects.emplace_back();
    if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == Event::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text->view(), note, false);
  if (doc.is_discarded()) return fail("not a JSON document in UTF-8");
  if (!doc.is_array()) return fail("not a JSON array of news items");
  if (duplicate) return fail("a news item names a member twice");
  std::vector<NewsItem> news;
  for (const auto& v : doc) {
    const std::string which = "news item " + std::to_string(news.size() + 1);
    if (!v.is_object()) return fail(which + " is not an object");
    NewsItem& item = news.emplace_back();
    const std::map<std::string_view, std::string*> fields = {{"title", &item.title},
                                                             {"date", &item.date},
                                                             {"url", &item.url},
                                                             {"summary", &item.summary}};
    for (const auto& [name, value] : v.items()) {
      const auto field = fields.find(name);
      if (field == fields.end())
        return fail(which + " has an unknown member " + quoted_literal(name));
      if (!value.is_string()) return fail(which + ": " + quoted_literal(name) + " is not a string");
      *field->second = value.get<std::string>();
    }
    if (!v.contains("title")) return fail(which + " has no title");
  }
  return news;
}

Result<PublishSummary> publish(const PublishOptions& o, const ProgressSink& progress) {
  NORWEN_ASSIGN_OR_RETURN(Listed listed, list_release(o));
  // Held to the end, so that a second run into OUT_DIR is refused meanwhile.
  NORWEN_ASSIGN_OR_RETURN(const OutDirGuard guard,
                          guard_out_dir(o.out_dir, listed.previous, o.sign));
  NORWEN_TRY(refuse_downgrade(guard.live, listed.previous, o.version, o.allow_downgrade));
  listed.serial = guard.serial;
  if (o.after_listing) o.after_listing();
  const unsigned threads =
      o.threads != 0 ? o.threads : static_cast<unsigned>(platform::usable_cores());
  Workers workers(threads, progress);
  NORWEN_ASSIGN_OR_RETURN(const std::vector<std::string> digests, hash_files(listed, workers));
  if (listed.key) NORWEN_TRY(keep_key_out(*listed.key, listed.build.files, &digests));
  std::optional<ChunkPublisher> chunks;
  if (o.chunks) {
    chunks.emplace(listed.build.root, listed.build.files, digests, o.chunk_sizes);
    NORWEN_TRY(cut_chunks(*chunks, workers));
  }
  // The publisher writes the objects where the default files base finds
  // them; another files base is the publisher's to serve from elsewhere.
  const fs::path objects_dir = (o.out_dir / kManifestPath).parent_path() / kDefaultFilesBase;
  std::optional<CompressedObjects> compressed;
  if (o.compress) {
    compressed.emplace(listed.build.root, listed.build.files, digests, o.zstd_level, threads,
                       objects_dir, o.out_dir / kCompressScratch);
    NORWEN_TRY(compress_objects(*compressed, workers));
  }
  std::optional<ChunkForms> chunk_forms;
  if (chunks && compressed) {
    chunks->collect_objects();
    chunk_forms.emplace(listed.build.root, *chunks, o.zstd_level, objects_dir,
                        o.out_dir / kCompressScratch);
    NORWEN_TRY(compress_chunks(*chunk_forms, workers));
  }
  std::optional<PackPublisher> packs;
  if (o.packs.enabled) {
    packs.emplace(listed.build.root, listed.build.files, digests, o.packs, o.zstd_level,
                  objects_dir, o.out_dir / kPackScratch);
    NORWEN_TRY(make_packs(*packs, workers));
  }
  // The lists patches are weighed against, with their chunks' forms;
  // shared with the manifest's.
  const ChunkLists lists = chunks ? chunks->lists(chunk_form(compressed ? &*compressed : nullptr,
                                                             chunk_forms ? &*chunk_forms : nullptr))
                                  : ChunkLists();
  std::optional<PatchObjects> patches;
  if (o.patches && listed.previous) {
    std::vector<const Manifest*> earlier{&*listed.previous};
    for (const Manifest& older : listed.older_previous) earlier.push_back(&older);
    patches.emplace(listed.build.root, listed.build.files, digests, std::move(earlier),
                    o.patch_level, objects_dir, o.out_dir / kPatchScratch);
    const auto whole_bytes = [&](std::size_t i) {
      const std::uint64_t size = listed.build.files[i].size;
      return compressed ? compressed->declared(digests[i]).value_or(size) : size;
    };
    NORWEN_TRY(patches->begin(whole_bytes, chunks ? &lists : nullptr,
                              chunks ? std::optional(o.chunk_sizes) : std::nullopt));
    NORWEN_TRY(make_patches(*patches, workers));
  }
  if (o.after_hashing) o.after_hashing();
  NORWEN_ASSIGN_OR_RETURN(
      const Composed composed,
      compose_manifest(o, listed, digests, chunks ? &*chunks : nullptr,
                       compressed ? &*compressed : nullptr, chunk_forms ? &*chunk_forms : nullptr,
                       packs ? &*packs : nullptr, patches ? &*patches : nullptr));

  PublishSummary summary;
  summary.files = listed.build.files.size();
  summary.bytes = listed.bytes;
  summary.empty_folders = listed.build.empty_folders;
  for (const BuildFile& file : listed.build.files) {
    if (file.links > 1) summary.linked_files.emplace_back(file.path, file.links);
  }
  NORWEN_TRY(store_objects(o.out_dir, objects_dir, listed, digests, workers, summary));
  if (chunks) NORWEN_TRY(store_chunks(o.out_dir, objects_dir, *chunks, workers, summary));
  if (compressed) NORWEN_TRY(compressed->store(o.out_dir, summary));
  if (chunk_forms) NORWEN_TRY(chunk_forms->store(o.out_dir, summary));
  if (packs) NORWEN_TRY(packs->store(o.out_dir, summary));
  if (patches) NORWEN_TRY(patches->store(o.out_dir, summary));
  if (guard.key) NORWEN_TRY(commit_signature(o.out_dir, *guard.key, composed.document));
  NORWEN_ASSIGN_OR_RETURN(summary.manifest_path, commit_manifest(o.out_dir, composed.document));
  summary.deleted = composed.manifest.obsolete.size();
  summary.serial = composed.manifest.serial;
  summary.expires = composed.manifest.expires;
  return summary;
}

}  // namespace norwen::publish
