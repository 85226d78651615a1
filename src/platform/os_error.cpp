#include "platform/os_error.h"

#include <system_error>

namespace norwen::platform {

std::string OsError::text() const {
  // system_category() reads the text through strerror_r, so it is safe to
  // call from any thread, unlike strerror.
  std::string description = std::system_category().message(error_number);
  if (context.empty()) return description;
  return context + ": " + description;
}

OsError os_error(int error_number, std::string context) {
  return OsError{std::move(context), error_number};
}

}  // namespace norwen::platform
