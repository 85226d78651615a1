#include "publish.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "build_folder.h"
#include "platform/file_system.h"
#include "platform/output_file.h"
#include "platform/sha256.h"
#include "publish_chunks.h"
#include "release/install_path.h"
#include "release/manifest_address.h"
#include "release/manifest_writer.h"
#include "url/url.h"

namespace norwen::publish {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

// Input the launcher could not use, or could not install faithfully.
Error bad_input(const std::string& detail) {
  return Error(ErrorCode::bad_manifest, detail);
}

// The errno of a failed platform call, 0 when it succeeded.
int error_number_of(const Result<void, platform::OsError>& done) {
  return done ? 0 : done.error().error_number;
}

Error os_error(const fs::path& path, int error_number) {
  return Error(ErrorCode::disk, path.string() + ": " + std::strerror(error_number));
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return os_error(path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return os_error(path, errno);
  return text.str();
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Runs job(0) ... job(count - 1) on `threads` threads; the calling thread
// calls `tick` about ten times a second meanwhile and once at the end. The
// first failure stops the handing out of further items and is returned.
Status parallel_for(std::size_t count, unsigned threads,
                    const std::function<Status(std::size_t)>& job,
                    const std::function<void()>& tick) {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  unsigned running = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(count)));
  std::optional<Error> failure;
  std::vector<std::thread> workers;
  const unsigned started = running;
  for (unsigned t = 0; t < started; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        {
          std::lock_guard lock(mutex);
          if (failure) break;
        }
        const std::size_t i = next.fetch_add(1);
        if (i >= count) break;
        Status status = [&]() -> Status {
          try {
            return job(i);
          } catch (const std::exception& e) {
            return Error(ErrorCode::disk, e.what());
          }
        }();
        if (!status) {
          std::lock_guard lock(mutex);
          if (!failure) failure = std::move(status).error();
        }
      }
      std::lock_guard lock(mutex);
      if (--running == 0) finished.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      if (finished.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          tick) {
        lock.unlock();
        tick();
        lock.lock();
      }
    }
  }
  for (std::thread& w : workers) w.join();
  if (tick) tick();
  if (failure) return *failure;
  return {};
}

struct Counters {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> files{0};
};

// Streams `source` through SHA-256, and into `sink` when one is given.
// Answers the digest and the number of bytes read.
Result<std::pair<std::string, std::uint64_t>> stream_file(const fs::path& source,
                                                          platform::OutputFile* sink,
                                                          const fs::path& sink_path,
                                                          std::vector<char>& buffer,
                                                          Counters& counters) {
  FilePtr in(std::fopen(source.c_str(), "rb"));
  if (!in) return os_error(source, errno);
  std::setvbuf(in.get(), nullptr, _IONBF, 0);
  platform::Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      digest.update(buffer.data(), n);
      total += n;
      counters.bytes += n;
      if (sink != nullptr) {
        if (const int rc = error_number_of(sink->write(std::string_view(buffer.data(), n)));
            rc != 0) {
          return os_error(sink_path, rc);
        }
      }
    }
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return os_error(source, errno);
      break;
    }
  }
  return std::make_pair(digest.finish(), total);
}

Error changed_error(const std::string& path) {
  return Error(ErrorCode::disk, "cannot publish " + quoted_literal(path) +
                                    ": the file changed while it was being published");
}

std::string random_suffix() {
  std::random_device device;
  char text[16];
  std::snprintf(text, sizeof text, ".tmp-%08x", static_cast<unsigned>(device()));
  return text;
}

fs::path object_path(const fs::path& files_dir, const std::string& sha256) {
  return files_dir / sha256.substr(0, 2) / sha256;
}

// Copies `file` to its content address, checking on the way that the bytes
// are still those that were hashed. A concurrent writer of the same object
// wins; the object is never replaced.
Status write_object(const BuildFile& file, const std::string& sha256, const fs::path& target,
                    std::vector<char>& buffer, Counters& counters) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(ErrorCode::disk, target.parent_path().string() + ": " + ec.message());
  fs::path temp = target;
  temp += random_suffix();
  platform::OutputFile out;
  if (const int rc = error_number_of(out.open(temp)); rc != 0) return os_error(temp, rc);
  auto cleanup = [&] {
    (void)out.close();
    fs::remove(temp, ec);
  };
  auto streamed = stream_file(file.source, &out, temp, buffer, counters);
  if (!streamed) {
    cleanup();
    return std::move(streamed).error();
  }
  if (streamed->first != sha256 || streamed->second != file.size) {
    cleanup();
    return changed_error(file.path);
  }
  if (const int rc = error_number_of(out.close()); rc != 0) {
    fs::remove(temp, ec);
    return os_error(temp, rc);
  }
  const int rc = platform::rename_no_replace(temp, target);
  if (rc == EEXIST) {
    fs::remove(temp, ec);
  } else if (rc != 0) {
    fs::remove(temp, ec);
    return os_error(target, rc);
  }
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
  if (!o.min_launcher.empty()) {
    bool ok = true;
    std::size_t digits = 0;
    for (char c : o.min_launcher) {
      if (c == '.') {
        ok = ok && digits > 0;
        digits = 0;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else {
        ok = false;
      }
    }
    if (!ok || digits == 0) {
      return bad_input("--min-launcher " + quoted_literal(o.min_launcher) +
                       " is not a dotted version such as 0.1.0");
    }
  }
  if (!o.files_base.ends_with('/')) {
    // Reference resolution would drop its last segment.
    return bad_input("--files-base " + quoted_literal(o.files_base) + " must end with \"/\"");
  }
  if (!utf8::is_valid(o.files_base) ||
      !download_base(o.files_base, "https://publisher.example/launcher/windows/manifest.json")) {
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
  if (ec) return Error(ErrorCode::disk, o.out_dir.string() + ": " + ec.message());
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
  NORWEN_ASSIGN_OR_RETURN(const std::string text, read_whole_file(file));
  std::optional<Manifest> previous = read_manifest(text);
  if (!previous) return bad_input("--previous " + file.string() + ": not a manifest");
  if (Status valid = validate_manifest(*previous); !valid) {
    return bad_input("--previous " + file.string() + ": " + valid.error().text());
  }
  return std::move(*previous);
}

}  // namespace

Result<std::vector<NewsItem>> read_news_file(const fs::path& file) {
  NORWEN_ASSIGN_OR_RETURN(const std::string text, read_whole_file(file));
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
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, note, false);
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
  NORWEN_TRY(check_options(o));
  std::vector<NewsItem> news;
  if (o.news_file) {
    NORWEN_ASSIGN_OR_RETURN(news, read_news_file(*o.news_file));
  }
  std::optional<Manifest> previous;
  if (o.previous) {
    NORWEN_ASSIGN_OR_RETURN(previous, read_previous(*o.previous));
  }
  NORWEN_ASSIGN_OR_RETURN(BuildListing listing, list_build_folder(o.build_dir));

  NORWEN_ASSIGN_OR_RETURN(const fs::path launch_relative, safe_relative_path(o.launch));
  const auto launch_file =
      std::find_if(listing.files.begin(), listing.files.end(),
                   [&](const BuildFile& f) { return f.path == launch_relative.generic_string(); });
  if (launch_file == listing.files.end()) {
    return bad_input("--launch " + quoted_literal(o.launch) + " names no file of the build folder");
  }

  const unsigned threads =
      o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  PublishProgress shown;
  shown.files_total = listing.files.size();
  for (const BuildFile& f : listing.files) shown.total_bytes += f.size;
  const std::uint64_t release_bytes = shown.total_bytes;
  std::vector<std::string> digests(listing.files.size());
  std::optional<ChunkPublisher> chunker;
  if (o.chunks) {
    chunker.emplace(listing.files, digests, o.chunk_sizes);
    shown.total_bytes += chunker->bytes_to_cut();  // read again to be cut
  }
  Counters counters;
  auto tick = [&] {
    if (!progress) return;
    shown.done_bytes = counters.bytes;
    shown.files_done = counters.files;
    progress(shown);
  };

  // Hash everything first: only then is it known which objects are new.
  const Status hashed = parallel_for(
      listing.files.size(), threads,
      [&](std::size_t i) -> Status {
        thread_local std::vector<char> buffer(kBufferSize);
        const BuildFile& file = listing.files[i];
        NORWEN_ASSIGN_OR_RETURN(auto digest_and_size,
                                stream_file(file.source, nullptr, {}, buffer, counters));
        if (digest_and_size.second != file.size) return changed_error(file.path);
        digests[i] = std::move(digest_and_size.first);
        ++counters.files;
        return {};
      },
      tick);
  if (!hashed) return hashed.error();
  if (chunker) {
    NORWEN_TRY(parallel_for(
        chunker->files_to_cut(), threads,
        [&](std::size_t k) { return chunker->cut(k, counters.bytes); }, tick));
  }
  if (o.after_hashing) o.after_hashing();

  Manifest manifest;
  manifest.format = 1;
  manifest.version = o.version;
  manifest.files_base = o.files_base;
  manifest.launch = launch_file->path;
  manifest.args = o.args;
  manifest.news = std::move(news);
  manifest.status_url = o.status_url;
  manifest.min_launcher = o.min_launcher;
  if (chunker) {
    manifest.chunker = chunker_spec(o.chunk_sizes);
    manifest.chunks = chunker->lists();
  }
  std::set<std::string> present;
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    manifest.files.append(listing.files[i].path, listing.files[i].size, digests[i]);
    present.insert(file_key(listing.files[i].path));
  }
  if (previous) {
    // Compared the way the players' disk sees names, so that no path of the
    // new release is ever deleted after it was installed.
    std::set<std::string> listed;
    for (const ManifestFileView old : previous->files) {
      const std::string key = file_key(old.path);
      if (!present.contains(key) && listed.insert(key).second)
        manifest.obsolete.emplace_back(old.path);
    }
    std::sort(manifest.obsolete.begin(), manifest.obsolete.end());
  }

  // The launcher's own reader and rules judge the document before any byte
  // of the release is written.
  NORWEN_ASSIGN_OR_RETURN(const std::string document, write_manifest(manifest));
  const std::optional<Manifest> read_back = read_manifest(document);
  if (!read_back || !(*read_back == manifest)) {
    return Error(ErrorCode::bad_manifest, "the written manifest does not read back as written");
  }
  NORWEN_TRY(validate_manifest(*read_back));

  // Objects: one per distinct digest, new ones written, present ones kept.
  const fs::path windows_dir = o.out_dir / "windows";
  const fs::path files_dir = windows_dir / "files";
  PublishSummary summary;
  summary.files = listing.files.size();
  summary.bytes = release_bytes;
  summary.empty_folders = listing.empty_folders;
  std::map<std::string, std::size_t> first_of;
  for (std::size_t i = 0; i < digests.size(); ++i) first_of.emplace(digests[i], i);
  std::vector<std::size_t> to_write;
  for (const auto& [sha256, i] : first_of) {
    const fs::path target = object_path(files_dir, sha256);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
      const std::uintmax_t size = fs::is_regular_file(status) ? fs::file_size(target, ec) : 0;
      if (!fs::is_regular_file(status) || ec || size != listing.files[i].size) {
        return Error(ErrorCode::disk, "object " + target.string() +
                                          " is already there but is not " +
                                          std::to_string(listing.files[i].size) +
                                          " bytes long; remove it and publish again");
      }
      ++summary.reused_objects;
    } else {
      to_write.push_back(i);
      ++summary.new_objects;
      summary.upload_bytes += listing.files[i].size;
    }
  }

  if (chunker) {
    NORWEN_TRY(chunker->plan_objects(files_dir, summary.new_objects, summary.upload_bytes,
                                     summary.reused_objects));
  }

  counters.bytes = 0;
  counters.files = 0;
  shown.phase = PublishProgress::Phase::writing;
  shown.files_total = summary.new_objects;
  shown.total_bytes = summary.upload_bytes;
  const Status written = parallel_for(
      to_write.size(), threads,
      [&](std::size_t k) -> Status {
        thread_local std::vector<char> buffer(kBufferSize);
        const std::size_t i = to_write[k];
        NORWEN_TRY(write_object(listing.files[i], digests[i], object_path(files_dir, digests[i]),
                                buffer, counters));
        ++counters.files;
        return {};
      },
      tick);
  if (!written) return written.error();
  if (chunker) {
    NORWEN_TRY(parallel_for(
        chunker->objects_to_write(), threads,
        [&](std::size_t k) -> Status {
          Status object = chunker->write_object(k, files_dir, counters.bytes);
          if (object) ++counters.files;
          return object;
        },
        tick));
  }

  // The manifest goes last, and only once the objects it names are on disk.
  std::error_code ec;
  fs::create_directories(windows_dir, ec);
  if (ec) return Error(ErrorCode::disk, windows_dir.string() + ": " + ec.message());
  summary.manifest_path = windows_dir / "manifest.json";
  fs::path temp = summary.manifest_path;
  temp += random_suffix();
  platform::OutputFile out;
  int rc = error_number_of(out.open(temp));
  if (rc == 0) rc = error_number_of(out.write(document));
  if (rc == 0) rc = error_number_of(out.sync());
  if (const int closed = error_number_of(out.close()); rc == 0) rc = closed;
  if (rc == 0) rc = platform::sync_file_system(windows_dir);
  if (rc != 0) {
    fs::remove(temp, ec);
    return os_error(temp, rc);
  }
  fs::rename(temp, summary.manifest_path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error(ErrorCode::disk, summary.manifest_path.string() + ": " + ec.message());
  }
  summary.deleted = manifest.obsolete.size();
  return summary;
}

}  // namespace norwen::publish
