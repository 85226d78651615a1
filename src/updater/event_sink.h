// Where the update engine's events go: to the front end that started the
// work (the window's page, the command line's terminal), which is all the
// engine knows of it.
#pragma once

#include <string>
#include <string_view>

namespace norwen {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `event` with a JSON payload without waiting for it. Called from
  // worker threads, so implementations are thread-safe. A failure to deliver
  // is ignored by every caller.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
};

}  // namespace norwen
