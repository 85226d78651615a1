// Points in time as a release writes them: "2027-01-09T12:00:00Z", UTC to
// the second, the one form of RFC 3339 the format allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norwen {

// Seconds since 1970-01-01T00:00:00Z for `text` in the form
// YYYY-MM-DDTHH:MM:SSZ (years 1970 to 9999, a real calendar day, hours to
// 23, seconds to 59); nothing for any other text.
std::optional<std::int64_t> parse_utc_time(std::string_view text);

// The text parse_utc_time reads back as `seconds`, which must lie within
// its years.
std::string format_utc_time(std::int64_t seconds);

}  // namespace norwen
