// Showing a folder or a web address with the desktop's default handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace norwen::platform {

// Hands `path` (made absolute, so it can never pass for an option) to the
// opener `program` (xdg-open or one that speaks its exit statuses) and waits up to `wait` for its
// verdict; an opener still running then is taken as showing it. Fails with a description: the
// system's when the opener cannot be started ("xdg-open: No such file or directory"), otherwise its
// exit status and that status's meaning, or the signal that ended it.
Result<void, std::string> open_path(const std::filesystem::path& path, const std::string& program,
                                    std::chrono::milliseconds wait);

// The same for a web address, passed on as is; the caller vets it.
Result<void, std::string> open_url(const std::string& url, const std::string& program,
                                   std::chrono::milliseconds wait);

}  // namespace norwen::platform
