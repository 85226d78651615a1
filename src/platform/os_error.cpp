#include "platform/os_error.h"

#include <string.h>

namespace norwen::platform {
namespace {

// strerror may share one buffer between threads, and std::system_category()
// calls it in this C++ library; strerror_r does not. Which strerror_r the C
// library declares depends on feature macros: the GNU one answers the text
// (not always in `buffer`), the POSIX one fills `buffer` and answers 0.
[[maybe_unused]] std::string described(const char* text, const char*) {
  return text;
}
[[maybe_unused]] std::string described(int failed, const char* buffer) {
  return failed == 0 ? std::string(buffer) : "Unknown error";
}

}  // namespace

std::string OsError::description() const {
  char buffer[256] = "";
  return described(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string OsError::text() const {
  if (context.empty()) return description();
  return context + ": " + description();
}

OsError os_error(int error_number, std::string context) {
  return OsError{std::move(context), error_number};
}

Error to_error(ErrorCode code, const OsError& error) {
  return Error(code, error.text());
}

}  // namespace norwen::platform
