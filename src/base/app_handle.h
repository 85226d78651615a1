// What the commands may ask of the front end that called them: the window
// (GTK shell) or the command line (norwenctl). Implementations are
// thread-safe; emit may be called from any worker thread.
#pragma once

#include <string>
#include <string_view>

namespace norwen {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with a JSON payload to every page view without waiting for
  // it. A failure to deliver is ignored by every caller.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // Asks the window labelled `label` to minimise. False when no such window
  // exists.
  virtual bool minimize_window(std::string_view label) = 0;
};

}  // namespace norwen
