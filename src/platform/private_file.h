// A new file that only its owner can read, for secrets such as a signing key.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/os_error.h"

namespace norwen::platform {

// Writes `data` to the new file `path`, readable and writable by its owner
// only (mode 0600, whatever the umask), and never replaces a file already
// there. The data goes to a temporary file made with that mode beside
// `path`, is flushed to disk and is renamed to `path` only if nothing is
// there, so `path` is never seen half-written. Fails with EEXIST when `path`
// exists, or with the error of the step that failed; the context is the
// path. The temporary file is gone either way.
Result<void, OsError> create_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace norwen::platform
