// HTTP status codes: which count as success, and how error texts show them.
#pragma once

#include <string>

namespace norwen::platform {

// True for the statuses that count as success: 200 to 299.
inline bool http_success(int status) {
  return status >= 200 && status <= 299;
}

// "404 Not Found": the three-digit code, a blank and the reason phrase from
// the IANA status code registry, or "<unknown status code>" for a code the
// registry does not name.
std::string http_status_text(long code);

}  // namespace norwen::platform
