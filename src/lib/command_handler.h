// Routes a command name to its body and answers exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/commands.h"

namespace norwen {

// The answer of one call: JSON text on success, the error text otherwise.
using CommandReply = std::function<void(Result<std::string> answer)>;

// The handler, the state, the front end and the runtime must outlive every
// task the handler posted; the front ends keep all four for the process.
class CommandHandler {
 public:
  // The commands see `settings` (the front end reads them once, at start-up)
  // for as long as the handler lives, and time everything on `clock`, which
  // must outlive the handler.
  CommandHandler(LauncherState& state, AppHandle& app, Runtime& runtime, LauncherSettings settings,
                 EngineOptions options = {}, const Clock& clock = steady_clock());
  // With the settings of the process environment as it is now.
  CommandHandler(LauncherState& state, AppHandle& app, Runtime& runtime,
                 EngineOptions options = {});

  // For one of the five names (case-sensitive) returns true and answers
  // through `reply` exactly once: play and open_install_dir before this call
  // returns, on the calling thread; check, update and server_status later, on
  // a worker thread. For any other name returns false and never calls
  // `reply`; the front end answers with its own error.
  bool handle(std::string_view name, CommandReply reply);

 private:
  EngineOptions options_;
  CommandContext ctx_;
};

}  // namespace norwen
