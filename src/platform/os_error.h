// The one shape in which platform code reports a failed system call. The
// layers above decide what it means (a disk fault, a launch that failed);
// to_error turns it into their error text under the code they choose.
#pragma once

#include <string>

#include "base/error.h"

namespace norwen::platform {

struct OsError {
  std::string context;   // what the call was about, usually a path; may be empty
  int error_number = 0;  // the errno value the call left

  // "<context>: <description()>", or the description alone when there is no
  // context.
  std::string text() const;
  // The C library's description of error_number (strerror's wording), read
  // in a way that is safe on any thread.
  std::string description() const;

  bool operator==(const OsError&) const = default;
};

// An OsError for `error_number` about `context`.
OsError os_error(int error_number, std::string context = {});

// The backend's error "<code>: <error.text()>".
Error to_error(ErrorCode code, const OsError& error);

}  // namespace norwen::platform
