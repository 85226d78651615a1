// HTTP status codes as error texts show them.
#pragma once

#include <string>

namespace norwen::platform {

// "404 Not Found": the three-digit code, a blank and the reason phrase from
// the IANA status code registry, or "<unknown status code>" for a code the
// registry does not name.
std::string http_status_text(long code);

}  // namespace norwen::platform
