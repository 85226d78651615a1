/*
 * Turns an argument list into launcher commands and prints one JSON answer line for each.
 * Arguments and the download limit are settled first, so a usage error returns 2 before a command
 * starts. The commands then run one after another through a single handler, whose callback hands
 * each result back to the loop through a promise. Events and request lines go to the error stream
 * through one app object, which locks around its writes because they may come from other threads.
 */
#include "cli.h"

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "lib/command_handler.h"
#include "lib/http_client.h"
#include "lib/launcher_environment.h"
#include "platform/terminal.h"
#include "progress_bar.h"

namespace norwen::cli {
namespace {

constexpr const char* kHelp =
    R"(usage: norwenctl [--events] [--verbose] [--limit-rate RATE] COMMAND...

Runs the launcher's commands without a window, in the order given, in one
process that shares one launcher state (so "check update" works like the
window's Install button).

Commands:
  check             fetch the release manifest and verify the install folder
  update            download what the last check found missing or changed
  play              start the game client (needs an up-to-date check or update)
  server_status     fetch the game server's status document
  open_install_dir  create the install folder and open it in the file browser

Each command prints one JSON line on standard output:
  {"command":"check","ok":true,"value":...}
  {"command":"check","ok":false,"error":"code: detail"}
The run stops at the first command that fails.

Options:
  --events   write every progress event to standard error as one JSON line
             {"event":"update-progress","payload":...}; without it a progress
             bar is drawn there when standard error is a terminal
  --verbose  write each request's address and final status to standard
             error, one line each: GET https://.../manifest.json -> 404 Not Found
  --limit-rate RATE
             download at most RATE bytes per second, all of an update's
             downloads together: a number with K, M or G after it for 1024,
             1024*1024 or 1024*1024*1024 (as curl reads them), a fraction
             allowed (1.5M), at least 64K; 0 for no limit. Overrides
             NORWEN_DOWNLOAD_LIMIT. The manifest and status requests are not
             limited.
  --help     show this text

Environment:
  NORWEN_MANIFEST_ROOT  address of the release (default: the root built in,
                        https://WEBHOST/launcher/; a build not given its
                        publisher's -DNORWEN_WEBHOST has a placeholder there,
                        under .example, which no check can reach)
  NORWEN_INSTALL_DIR    install folder (default: $XDG_DATA_HOME/Norwen/client)
  NORWEN_RELEASE_KEY    public key releases must be signed with, base64 as
                        norwen-publish keygen prints it (default: the one built
                        in, if any; empty: none)
  NORWEN_DOWNLOAD_LIMIT download limit, written as for --limit-rate
                        (default and empty: none); a value that cannot be
                        read is a usage error
  HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY  (or lower case) proxies

Exit status: 0 all commands succeeded, 1 a command failed or is unknown,
2 usage error.
)";

// Returns the text quoted and escaped. The replace handler matters because command names come
// straight from the command line: by default dump throws on invalid UTF-8, whereas here the bad
// bytes become U+FFFD.
std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The command line's stand-in for the window: events go to standard error,
// and there is no window labelled "main" to minimise.
class CliApp final : public AppHandle {
 public:
  CliApp(std::FILE* err, bool events)
      : err_(err), events_(events), tty_(platform::is_terminal(err)) {}

  // The payload is written as it stands, so it must already be valid JSON, while the event name is
  // quoted here. With events on, the bar is not drawn, so bar_drawn_ stays false.
  void emit(std::string_view event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    if (events_) {
      std::fprintf(err_, "{\"event\":%s,\"payload\":%s}\n", json_string(std::string(event)).c_str(),
                   payload_json.c_str());
      std::fflush(err_);
    } else if (tty_ && event == "update-progress") {
      const std::string line = bar_.render(payload_json, ProgressBar::Clock::now());
      // Returns to column 0 and erases to the end of the line first, so a shorter text leaves no
      // tail of the longer one before it.
      std::fprintf(err_, "\r\033[K%s", line.c_str());
      std::fflush(err_);
      bar_drawn_ = true;
    }
  }

  bool minimize_window(std::string_view) override { return false; }

  // A line of its own, from any thread; a bar drawn before is cleared and
  // comes back with the next event.
  void write_line(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (bar_drawn_) std::fputs("\r\033[K", err_);
    std::fprintf(err_, "%s\n", line.c_str());
    std::fflush(err_);
  }

  // Ends the bar's line before an answer is printed.
  void finish_bar() {
    std::lock_guard lock(mutex_);
    if (bar_drawn_) std::fputs("\n", err_);
    bar_drawn_ = false;
    // A fresh bar makes the next command measure speed and ETA from its own first event.
    bar_ = ProgressBar();
  }

 private:
  // Guards bar_ and bar_drawn_ and keeps each line whole when threads write at once.
  std::mutex mutex_;
  std::FILE* err_;
  bool events_;
  bool tty_;
  bool bar_drawn_ = false;
  ProgressBar bar_;
};

}  // namespace

int run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
        const EngineOptions& options) {
  bool events = false;
  bool verbose = false;
  std::optional<std::string> limit_rate;
  std::vector<std::string> commands;
  // Options and commands may be mixed, and a repeated limit keeps the last value. Help wins over
  // the commands around it: "check --help" prints the text and runs nothing.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, out);
      return 0;
    }
    if (arg == "--events") {
      events = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--limit-rate") {
      if (i + 1 == args.size()) {
        std::fputs("norwenctl: --limit-rate needs a rate\n(try norwenctl --help)\n", err);
        return 2;
      }
      // Steps over the value so that it isn't read as a command: "--limit-rate 1M check" leaves
      // only "check" in the list.
      limit_rate = args[++i];
    } else if (arg.starts_with("--limit-rate=")) {
      limit_rate = arg.substr(std::string_view("--limit-rate=").size());
    } else if (arg.starts_with("-")) {
      std::fprintf(err, "norwenctl: unknown option %s\n(try norwenctl --help)\n", arg.c_str());
      return 2;
    } else {
      commands.push_back(arg);
    }
  }
  if (commands.empty()) {
    std::fputs("norwenctl: no command given\n(try norwenctl --help)\n", err);
    return 2;
  }

  // A limit that cannot be read stops the run before anything is fetched:
  // taken as no limit it would pass unnoticed.
  LauncherSettings settings = read_launcher_settings();
  // The option replaces the limit from the environment, so an unreadable value there is an error
  // only when the option is absent.
  if (limit_rate) {
    auto limit = parse_download_limit("--limit-rate", *limit_rate);
    if (!limit) {
      std::fprintf(err, "norwenctl: %s\n(try norwenctl --help)\n", limit.error().c_str());
      return 2;
    }
    settings.download_rate_limit = *limit;
  } else if (!settings.download_rate_limit) {
    std::fprintf(err, "norwenctl: %s\n(try norwenctl --help)\n",
                 std::string(settings.download_rate_limit.error().detail()).c_str());
    return 2;
  }

  CliApp app(err, events);
  EngineOptions run_options = options;
  if (verbose) {
    // Holds app by reference, so app is declared before the handler and outlives it. This replaces
    // an observer the caller set in its options.
    run_options.http_observer = [&app](const platform::HttpExchange& exchange) {
      app.write_line(request_line(exchange));
    };
  }
  // One state serves the whole loop, which lets "update" use what an earlier "check" found.
  LauncherState state;
  Runtime runtime;
  CommandHandler handler(state, app, runtime, std::move(settings), std::move(run_options));
  for (const std::string& name : commands) {
    std::promise<Result<std::string>> answer;
    // The callback refers to this iteration's promise, so the loop waits for the answer before
    // moving on. For a handled command it must be called exactly once: a second set_value throws,
    // and without a first the wait never ends.
    const bool handled = handler.handle(
        name, [&answer](Result<std::string> result) { answer.set_value(std::move(result)); });
    // An unknown name is not waited for. Its empty error only gives result a value and is not
    // printed, as the branch for unhandled commands writes its own text.
    Result<std::string> result = handled
                                     ? answer.get_future().get()
                                     : Result<std::string>(Unexpected(Error(ErrorCode::disk, "")));
    app.finish_bar();
    const std::string head = "{\"command\":" + json_string(name);
    if (!handled) {
      std::fprintf(out, "%s,\"ok\":false,\"error\":%s}\n", head.c_str(),
                   json_string("norwenctl: unknown command " + name).c_str());
    } else if (result) {
      // A successful value goes in unquoted, so the handler must supply JSON; error texts are
      // plain and pass through json_string.
      std::fprintf(out, "%s,\"ok\":true,\"value\":%s}\n", head.c_str(), result->c_str());
    } else {
      std::fprintf(out, "%s,\"ok\":false,\"error\":%s}\n", head.c_str(),
                   json_string(result.error().text()).c_str());
    }
    // Lets a reader on a pipe see this answer before the next command starts.
    std::fflush(out);
    // Comes after the printing, so the failing command has its line too: if "update" fails in
    // "check update play", two lines appear and "play" is not run.
    if (!handled || !result) return 1;
  }
  return 0;
}

}  // namespace norwen::cli
