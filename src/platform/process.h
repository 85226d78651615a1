// Starting other programs: the game client, with the launcher's standard
// streams and session, and helpers such as the openers, without them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/os_error.h"

namespace norwen::platform {

// Starts `program` with `args` as its arguments (each one argv entry, passed
// as is: no shell, no splitting), in the folder `work_dir`, with the
// launcher's environment and standard streams; no other descriptor is passed
// on. Returns once the program image is running; nothing waits for it, and
// its exit is collected in the background so it leaves no zombie. A relative
// `program` is taken from the launcher's current folder. Fails with
// "<absolute program path>: <system description>", also when only the new
// process could find the fault (missing file, not a program, bad folder).
Result<void, OsError> spawn_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args,
                                     const std::filesystem::path& work_dir);

// Starts the helper `program` (looked up in PATH when it has no "/") with
// `args`, in the launcher's folder and environment, with standard input and
// output on /dev/null and in a session of its own (standard error stays the
// launcher's): a helper that stays, such as a file browser started in the
// foreground, then keeps no pipeline of the launcher's waiting. Returns once
// its image is running; like spawn_detached, nothing waits for it and its
// exit is collected in the background. Fails with "<program>: <system
// description>", also when only the new process could find the fault.
Result<void, OsError> spawn_in_background(const std::string& program,
                                          const std::vector<std::string>& args);

// Gives `file`'s owner execute permission when it lacks it; downloaded files
// carry none. Fails with "<file>: <system description>" when the file cannot
// be inspected or changed.
Result<void, OsError> make_owner_executable(const std::filesystem::path& file);

// How a program run by run_and_wait ended.
struct ChildOutcome {
  enum class Kind {
    exited,     // `value` is its exit status
    signalled,  // `value` is the signal that ended it
    unknown,    // the limit passed first (its exit is collected later),
                // or its end could not be observed
  };
  Kind kind = Kind::exited;
  int value = 0;
};

// Runs the helper `program` (looked up in PATH when it has no "/") with
// `args`, in the launcher's folder and environment, with the streams and
// session of spawn_in_background, and waits at most `limit` for it to end.
// Fails with "<program>: <system description>" when it cannot be started.
Result<ChildOutcome, OsError> run_and_wait(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

}  // namespace norwen::platform
