// Showing a folder or a web address with the desktop's default handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace norwen::platform {

// Both openers start `program` as a helper (see spawn_in_background): on
// /dev/null and in a session of its own, so that `norwenctl open_install_dir |
// cat` ends even while the file browser stays.

// Hands `path` (made absolute, so it can never pass for an option) to the
// opener `program` (looked up in PATH) and returns as soon as the opener runs:
// nothing waits for it or for the file browser it starts, and its exit is
// collected in the background. Fails with a description of what can be known
// at once: a path that does not exist ("<path>: No such file or directory")
// or an opener that cannot be started ("xdg-open: No such file or
// directory"). What the opener finds later (no application for folders, a
// file browser that fails) goes unreported: the caller has moved on.
Result<void, std::string> open_path(const std::filesystem::path& path, const std::string& program);

// Hands the web address `url`, as is (the caller vets it), to the opener
// `program` (xdg-open or one that speaks its exit statuses) and waits up to
// `wait` for its verdict; an opener still running then is taken as showing it.
// Fails with a description: the system's when the opener cannot be started,
// otherwise its exit status and that status's meaning, or the signal that
// ended it. It blocks, so callers run it off the window's thread.
Result<void, std::string> open_url(const std::string& url, const std::string& program,
                                   std::chrono::milliseconds wait);

}  // namespace norwen::platform
