// The way back into the page: one JavaScript function of the page's that
// takes every answer and event as its one argument, the JSON text that our
// writer produced (never text pieced together from the page's input), handed
// over as a string for the receiver to read with JSON.parse. Pasted into
// script source instead, a document from outside would be read as a
// JavaScript object literal, where a "__proto__" member sets the object's
// prototype. The bridge has one receiver; a test build's hooks have their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "shell/window_shell.h"

namespace norwen::shell {

class PageReceiver {
 public:
  // `function` is the receiver's global name in the page; `window` must
  // outlive every call.
  PageReceiver(WindowShell& window, std::string function)
      : window_(window), function_(std::move(function)) {}

  // Each may be called from any thread; the page gets them in the order
  // they were sent, on the main thread, and none once the window is gone.

  // {"id": id, "ok": true, "value": value_json}
  void answer(std::uint64_t id, const std::string& value_json) const;
  // {"id": id, "ok": false, "error": error}
  void refuse(std::uint64_t id, std::string_view error) const;
  // {"event": event, "payload": payload_json}
  void event(std::string_view event, const std::string& payload_json) const;

 private:
  void deliver(const std::string& argument) const;

  WindowShell& window_;
  const std::string function_;
};

}  // namespace norwen::shell
