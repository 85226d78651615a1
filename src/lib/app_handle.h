// What the commands may ask of the front end that called them: the window
// (GTK shell) or the command line (norwenctl). This is the lib's seam to the
// window; the update engine sees only its events. Implementations are
// thread-safe; emit may be called from any worker thread.
#pragma once

#include <string_view>

#include "updater/event_sink.h"

namespace norwen {

class AppHandle : public EventSink {
 public:
  // emit (from EventSink) sends `event` with a JSON payload to every page
  // view without waiting for it.

  // Asks the window labelled `label` to minimise. False when no such window
  // exists.
  virtual bool minimize_window(std::string_view label) = 0;
};

}  // namespace norwen
