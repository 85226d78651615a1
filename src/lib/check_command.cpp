#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "lib/commands.h"
#include "lib/manifest_fetch.h"
#include "release/manifest_address.h"
#include "release/version.h"
#include "updater/chunk_reuse.h"
#include "updater/installed_copy.h"
#include "updater/kept_plan.h"
#include "updater/partial_store.h"
#include "updater/update_plan.h"
#include "updater/verify_scan.h"

namespace norwen {
namespace {

// The LauncherStatus record, members in their fixed order.
std::string launcher_status_json(bool outdated, const std::filesystem::path& dir,
                                 const std::string& installed, const Manifest& manifest,
                                 const ScanResult& scan, std::uint64_t download_bytes) {
  using Json = nlohmann::ordered_json;
  Json news = Json::array();
  for (const NewsItem& item : manifest.news) {
    news.push_back(Json{
        {"title", item.title}, {"date", item.date}, {"url", item.url}, {"summary", item.summary}});
  }
  const Json status = {
      {"launcherVersion", kLauncherVersion},
      {"launcherOutdated", outdated},
      {"installDir", dir.string()},
      {"installedVersion", installed},
      {"remoteVersion", manifest.version},
      {"filesTotal", static_cast<std::uint64_t>(manifest.files.size())},
      {"neededFiles", static_cast<std::uint64_t>(scan.needed.size())},
      {"neededBytes", scan.needed_bytes},
      {"downloadBytes", download_bytes},
      {"news", std::move(news)},
  };
  // The manifest's texts are UTF-8 already; only a folder name taken from
  // the system might not be, and it is shown, not used, by the page.
  return status.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A walk of the install folder (walk_install) started on the blocking pool,
// so that the files are looked at while the manifest is on its way. The
// task owns everything it reads; dropping the walk stops it and waits for
// it, so that no disk work outlives the check that started it.
class StartedWalk {
 public:
  StartedWalk(TaskPool& pool, const std::filesystem::path& dir, const EngineOptions& options)
      : stop_(std::make_shared<std::atomic<bool>>(false)),
        task_(pool.submit(
            [dir, options, stop = stop_] { return walk_install(dir, options, stop.get()); })) {}
  StartedWalk(const StartedWalk&) = delete;
  StartedWalk& operator=(const StartedWalk&) = delete;
  ~StartedWalk() {
    if (!task_.valid()) return;
    stop_->store(true);
    task_.wait();
  }

  // The finished walk; an empty one when the task ended without one (it
  // threw, or was dropped unrun), and the scan then looks at every file
  // itself.
  InstallWalk take() {
    try {
      return task_.get();
    } catch (...) {
      return InstallWalk();
    }
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::future<InstallWalk> task_;
};

// What the partials kept by interrupted updates hold of `plan`'s fetches,
// which the update does not fetch again; 0 when they cannot be read.
std::uint64_t bytes_held(const UpdatePlan& plan, const Manifest& manifest,
                         const std::string& address, const std::filesystem::path& dir) {
  auto store = PartialStore::look(dir);
  auto base = download_base(manifest.files_base, address);
  if (!store || !store->is_open() || !base) return 0;
  return held_fetch_bytes(plan, *store,
                          [&base](std::string_view sha256) { return file_address(*base, sha256); });
}

}  // namespace

Result<std::string> check_command(CommandContext& ctx) {
  // A check while an update runs is refused; the lock is not held past this
  // test.
  if (ctx.state.lock()->updating) return busy_error();

  // The manifest, and whether this launcher is too old for it, which is
  // reported, not refused.
  NORWEN_ASSIGN_OR_RETURN(const std::string address, manifest_address(ctx.settings.manifest_root));
  NORWEN_ASSIGN_OR_RETURN(const std::optional<ReleaseKey> key, ctx.settings.release_key);
  // The install folder's files are looked at while the manifest is fetched
  // and read. A folder that cannot be named is reported where it always
  // was, after the manifest's own errors.
  const Result<std::filesystem::path>& folder = ctx.settings.install_dir;
  std::optional<StartedWalk> walk;
  if (folder) walk.emplace(ctx.runtime.blocking, *folder, ctx.options);
  // The manifest kept in the install folder by the last check is asked
  // about rather than fetched again; what this check fetches is kept once
  // the check has accepted it.
  const auto fetch = [&]() -> Result<FetchedManifest> {
    if (folder) return fetch_manifest(address, ctx.options, key, *folder, ctx.clock);
    NORWEN_ASSIGN_OR_RETURN(Manifest unkept, fetch_manifest(address, ctx.options, key, ctx.clock));
    return FetchedManifest{std::move(unkept), KeptManifestChange()};
  };
  NORWEN_ASSIGN_OR_RETURN(FetchedManifest fetched, fetch());
  Manifest& manifest = fetched.manifest;
  const bool outdated =
      !manifest.min_launcher.empty() && version_is_older(kLauncherVersion, manifest.min_launcher);

  // The scan runs on the blocking pool. It borrows the manifest, which can
  // hold a hundred thousand files, and the walk instead of copying them:
  // await_scan returns only once the task has run or has been dropped
  // unrun. A signed release's serial goes with it: the scan reads the
  // index, which holds the highest serial accepted before, so it refuses a
  // rollback there and records the serial when it writes the index back.
  NORWEN_ASSIGN_OR_RETURN(const std::filesystem::path dir, folder);
  const std::optional<std::uint64_t> serial = key ? manifest.serial : std::nullopt;
  // The manifest's reading is over and its buffers gone: the index is read
  // beside the rest of the walk, not while the manifest was being read, so
  // that the two are never both held with their parsers.
  std::future<ScanIndex> index_task =
      ctx.runtime.blocking.submit([dir] { return read_scan_index(dir); });
  const InstallWalk walked = walk->take();
  walk.reset();
  std::optional<ScanIndex> index;
  try {
    index = index_task.get();
  } catch (...) {
    // Read by the scan itself, then.
  }
  NORWEN_ASSIGN_OR_RETURN(
      ScanResult scan, await_scan(ctx.runtime.blocking.submit(
                           [dir, &manifest, &walked, &index, &app = ctx.app, options = ctx.options,
                            &clock = ctx.clock, serial]() -> Result<ScanResult> {
                             // fetch_manifest has put every path through the path rule.
                             return verify_scan(walked, dir, manifest, app, options, clock, serial,
                                                ManifestPaths::checked, std::move(index));
                           })));

  // What the update would fetch: the sum of the plan the update run makes,
  // made here the same way. Only chunk lists and patches make the plan read
  // the install (it cuts each pending file that has a list, and takes from
  // the index, or hashes, each that a patch makes); besides, it reads the
  // index and looks up the file it names for a content held at another
  // path. A plan that read installed files is kept for the update, which
  // takes it while they are still as they were.
  std::uint64_t download_bytes = scan.needed_bytes;
  std::optional<KeptPlan> plan;
  if (!scan.needed.empty()) {
    try {
      plan = ctx.runtime.blocking
                 .submit([&dir, &manifest, &scan, &options = ctx.options] {
                   return plan_and_keep(manifest, scan.needed, dir,
                                        installed_chunk_finder(dir, options.test_cut_observer),
                                        options.link, installed_content_finder(dir),
                                        installed_copy_finder(dir));
                 })
                 .get();
      download_bytes = plan->plan.bytes_to_fetch();
      download_bytes -= std::min(download_bytes, bytes_held(plan->plan, manifest, address, dir));
      if (plan->looked_at.empty()) plan.reset();
    } catch (...) {
      // The whole files' sizes, then, as neededBytes has them.
      plan.reset();
    }
  }

  // The scan tells the installed version: it records the manifest's once
  // nothing is missing.
  std::string answer =
      launcher_status_json(outdated, dir, scan.installed_version, manifest, scan, download_bytes);

  // The scan has applied the rollback rule: the manifest is accepted.
  fetched.keep.commit();

  // What this check found replaces what the previous successful one left.
  {
    auto state = ctx.state.lock();
    state->remote = RemoteManifest{std::move(manifest), address};
    state->pending = PendingFiles{std::move(scan.needed), scan.needed_bytes};
    state->plan = std::move(plan);
  }
  return answer;
}

}  // namespace norwen
