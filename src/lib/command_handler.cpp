#include "lib/command_handler.h"

#include <exception>
#include <memory>

namespace norwen {
namespace {

using Body = Result<std::string> (*)(CommandContext&);

// Where a command runs.
enum class Lane {
  caller,   // on the calling (UI) thread, before handle() returns
  workers,  // on the worker pool
  status,   // on the status pool
};

struct CommandEntry {
  std::string_view name;
  Body body;
  Lane lane;
  ErrorCode crash_code;  // code for an exception that escapes the body
};

constexpr CommandEntry kCommands[] = {
    {"check", check_command, Lane::workers, ErrorCode::disk},
    {"update", update_command, Lane::workers, ErrorCode::disk},
    {"server_status", server_status_command, Lane::status, ErrorCode::network},
    {"play", play_command, Lane::caller, ErrorCode::launch},
    {"open_install_dir", open_install_dir_command, Lane::caller, ErrorCode::disk},
};

// Nothing escapes a command: an exception becomes an error text.
Result<std::string> run_guarded(const CommandEntry& entry, CommandContext& ctx) noexcept {
  try {
    return entry.body(ctx);
  } catch (const std::exception& e) {
    return Error(entry.crash_code, e.what());
  } catch (...) {
    return Error(entry.crash_code, "unexpected failure");
  }
}

}  // namespace

CommandHandler::CommandHandler(LauncherState& state, AppHandle& app, Runtime& runtime,
                               LauncherSettings settings, EngineOptions options, const Clock& clock)
    : options_(std::move(options)), ctx_{state,    app,   runtime,
                                         options_, clock, std::move(settings)} {}

CommandHandler::CommandHandler(LauncherState& state, AppHandle& app, Runtime& runtime,
                               EngineOptions options)
    : CommandHandler(state, app, runtime, read_launcher_settings(), std::move(options)) {}

bool CommandHandler::handle(std::string_view name, CommandReply reply) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name != name) continue;
    if (entry.lane == Lane::caller) {
      reply(run_guarded(entry, ctx_));
      return true;
    }
    auto shared_reply = std::make_shared<CommandReply>(std::move(reply));
    TaskPool& pool = entry.lane == Lane::status ? ctx_.runtime.status : ctx_.runtime.workers;
    pool.post([this, &entry, shared_reply]() noexcept {
      Result<std::string> answer = run_guarded(entry, ctx_);
      try {
        (*shared_reply)(std::move(answer));
      } catch (...) {
        // The front end's reply failed; nobody is left to tell.
      }
    });
    return true;
  }
  return false;
}

}  // namespace norwen
