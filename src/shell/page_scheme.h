// The page's origin, norwen://app/: the embedded files, decompressed when
// asked for, each with its media type and the content security policy.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app_config.h"

namespace norwen::shell {

inline constexpr const char* kPageScheme = "norwen";
inline constexpr const char* kPageOrigin = "norwen://app/";

// Registers the scheme on `context` as secure and CORS-enabled. `config`
// must outlive the context.
void register_page_scheme(WebKitWebContext* context, const AppConfig& config);

}  // namespace norwen::shell
