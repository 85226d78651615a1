/*
 * Starts an external program to open a file or a web address and turns a failure into readable
 * text. A path is made absolute and checked first, then the program is left running in the
 * background, so only a failed check or start is reported. An address goes through run_and_wait
 * instead, so a bad exit status or a signal is reported too.
 */
#include "platform/opener.h"

#include <string.h>

#include "platform/process.h"

namespace norwen::platform {
namespace {

// The exit statuses that xdg-open documents.
const char* exit_meaning(int status) {
  switch (status) {
    case 1:
      return "error in command line syntax";
    case 2:
      return "one of the files passed on the command line did not exist";
    case 3:
      return "a required tool could not be found";
    case 4:
      return "the action failed";
    // Null makes the caller leave out the parentheses: status 7 ends the text at "failed with exit
    // status 7".
    default:
      return nullptr;
  }
}

Result<void, std::string> open_target(const std::string& target, const std::string& program,
                                      std::chrono::milliseconds wait) {
  auto ran = run_and_wait(program, {target}, wait);
  if (!ran) return ran.error().text();
  const ChildOutcome outcome = *ran;
  switch (outcome.kind) {
    case ChildOutcome::Kind::exited: {
      if (outcome.value == 0) return {};
      std::string text = program + " failed with exit status " + std::to_string(outcome.value);
      if (const char* meaning = exit_meaning(outcome.value)) {
        text += " (" + std::string(meaning) + ")";
      }
      return text;
    }
    case ChildOutcome::Kind::signalled: {
      std::string text = program + " was ended by signal " + std::to_string(outcome.value);
      if (const char* name = sigdescr_np(outcome.value)) text += " (" + std::string(name) + ")";
      return text;
    }
    // With no status to judge by, the opening counts as successful.
    case ChildOutcome::Kind::unknown:
      break;
  }
  return {};
}

}  // namespace

Result<void, std::string> open_path(const std::filesystem::path& path, const std::string& program) {
  std::error_code ec;
  // An absolute path starts with a slash, so the program cannot take a file named -x for an
  // option.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  // The one verdict of the opener's that can be had without waiting for it.
  (void)std::filesystem::status(absolute, ec);
  if (ec) return absolute.string() + ": " + ec.message();
  if (auto started = spawn_in_background(program, {absolute.string()}); !started) {
    return started.error().text();
  }
  return {};
}

Result<void, std::string> open_url(const std::string& url, const std::string& program,
                                   std::chrono::milliseconds wait) {
  return open_target(url, program, wait);
}

}  // namespace norwen::platform
