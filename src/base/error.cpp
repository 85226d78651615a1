/*
 * Joins a code's word and a detail into one stored text and later cuts the detail back out by
 * measuring that word again, so error_code_name must give the same word both times.
 */
#include "base/error.h"

namespace norwen {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::network:
      return "network";
    case ErrorCode::bad_manifest:
      return "bad_manifest";
    case ErrorCode::launcher_outdated:
      return "launcher_outdated";
    case ErrorCode::corrupt:
      return "corrupt";
    case ErrorCode::in_use:
      return "in_use";
    case ErrorCode::disk:
      return "disk";
    case ErrorCode::launch:
      return "launch";
    case ErrorCode::busy:
      return "busy";
    case ErrorCode::needs_update:
      return "needs_update";
    case ErrorCode::not_checked:
      return "not_checked";
  }
  // Reached only by a value outside the enumerators.
  return "disk";
}

Error::Error(ErrorCode code, std::string_view detail) : code_(code) {
  text_.append(error_code_name(code));
  text_.append(": ");
  text_.append(detail.empty() ? std::string_view("unknown error") : detail);
}

std::string_view Error::detail() const {
  // A default-constructed error has a code but no text, and substr past the end would throw.
  if (text_.empty()) return {};
  std::string_view all = text_;
  // For "busy: update in progress" this skips 4 + 2 characters. The view points into text_.
  return all.substr(error_code_name(code_).size() + 2);
}

Error busy_error() {
  return Error(ErrorCode::busy, "update in progress");
}
Error not_checked_error() {
  return Error(ErrorCode::not_checked, "run check first");
}
Error needs_update_error() {
  return Error(ErrorCode::needs_update, "client is not up to date");
}

}  // namespace norwen
