// The one shape in which platform code reports a failed system call. The
// layers above turn it into their own error codes; platform knows none of them.
#pragma once

#include <string>

namespace norwen::platform {

struct OsError {
  std::string context;   // what the call was about, usually a path; may be empty
  int error_number = 0;  // the errno value the call left

  // "<context>: <system description>", or the description alone when there
  // is no context. The description is the C library's (strerror's wording).
  std::string text() const;

  bool operator==(const OsError&) const = default;
};

// An OsError for `error_number` about `context`.
OsError os_error(int error_number, std::string context = {});

}  // namespace norwen::platform
