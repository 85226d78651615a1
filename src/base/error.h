// The backend's error text: a code, ": " and a non-empty detail. Every error
// that reaches the page is built here from one of the ten codes.
#pragma once

#include <string>
#include <string_view>

namespace norwen {

enum class ErrorCode {
  network,            // update or game server unreachable, or a failure status
  bad_manifest,       // the manifest, or an address or path in it, is unusable
  launcher_outdated,  // manifest format this launcher does not support
  corrupt,            // a downloaded file failed its SHA-256 check
  in_use,             // a downloaded file cannot be moved into place
  disk,               // a local file or folder cannot be read, created or written
  launch,             // the game client failed to start
  busy,               // an update is in progress
  needs_update,       // the client must be updated before it can be played
  not_checked,        // no successful check yet
};

// The code's word as it appears in error texts ("bad_manifest").
std::string_view error_code_name(ErrorCode code);

class Error {
 public:
  // An empty error; only containers need it. Never sent to the page.
  Error() = default;
  // The one way to form an error text. An empty detail is replaced by
  // "unknown error", since a code is never sent alone.
  Error(ErrorCode code, std::string_view detail);

  ErrorCode code() const { return code_; }
  // The whole error text, "code: detail".
  const std::string& text() const { return text_; }
  // The part after "code: ".
  std::string_view detail() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorCode code_ = ErrorCode::disk;
  std::string text_;
};

// Shorthands for the fixed error texts.
Error busy_error();          // "busy: update in progress"
Error not_checked_error();   // "not_checked: run check first"
Error needs_update_error();  // "needs_update: client is not up to date"

}  // namespace norwen
