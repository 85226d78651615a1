#include <optional>
#include <utility>

#include "lib/commands.h"
#include "lib/http_client.h"
#include "release/manifest_address.h"
#include "updater/update_run.h"

namespace norwen {
namespace {

struct Work {
  RemoteManifest remote;
  PendingFiles pending;
  std::optional<KeptPlan> plan;
};

// Tests and sets `updating` under one hold of the lock, so two updates can
// never both pass. The check's plan is taken, not copied: whatever this run
// does to the install, the next one plans afresh.
Result<Work> claim(LauncherState& state) {
  auto s = state.lock();
  if (s->updating) return busy_error();
  if (!s->remote || !s->pending) return not_checked_error();
  s->updating = true;
  return Work{*s->remote, *s->pending, std::exchange(s->plan, std::nullopt)};
}

// Takes the claimed copies: a large release's manifest is not copied again.
Status run(CommandContext& ctx, Work work) {
  NORWEN_ASSIGN_OR_RETURN(const auto dir, ctx.settings.install_dir);
  NORWEN_ASSIGN_OR_RETURN(const url::Url base,
                          download_base(work.remote.manifest.files_base, work.remote.address));
  // Manifest and status requests stay unlimited: they are small, and a
  // check should not wait behind the player's limit.
  NORWEN_ASSIGN_OR_RETURN(const auto rate_limit, ctx.settings.download_rate_limit);
  NORWEN_ASSIGN_OR_RETURN(const HttpClient client, download_client(ctx.options, rate_limit));
  return run_update(UpdateRun{
      .app = ctx.app,
      .install_dir = dir,
      .manifest = std::move(work.remote.manifest),
      .pending = std::move(work.pending.files),
      .pending_bytes = work.pending.bytes,
      .file_address = [&base](std::string_view sha256) { return file_address(base, sha256); },
      .download_transport = client.transport(),
      .options = ctx.options,
      .clock = ctx.clock,
      .kept_plan = work.plan ? &*work.plan : nullptr,
  });
}

}  // namespace

Result<std::string> update_command(CommandContext& ctx) {
  NORWEN_ASSIGN_OR_RETURN(Work work, claim(ctx.state));
  // Every way out from here clears the flag, an escaping exception included.
  struct Release {
    LauncherState& state;
    bool succeeded = false;
    ~Release() {
      auto s = state.lock();
      s->updating = false;
      if (succeeded) s->pending = PendingFiles{};
    }
  } release{ctx.state};
  NORWEN_TRY(run(ctx, std::move(work)));
  release.succeeded = true;
  return std::string("null");
}

}  // namespace norwen
