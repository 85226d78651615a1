// Many streamed downloads interleaved on one thread, over one libcurl multi
// handle, with timers in the same loop. The update run drives it: it decides
// how many transfers run at once and what to do with each block of data.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace norwen::platform {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer fails when no response data arrives for this long; the clock
  // starts when the request is sent and restarts with every piece of data.
  std::chrono::milliseconds read_timeout{60'000};
  // Extra root certificates besides the system bundle; tests only.
  std::string test_ca_file;
};

// What happens to one transfer, told through these callbacks, all called on
// the thread inside run().
struct TransferCallbacks {
  // Once, with the final status (after redirects), before the first block of
  // the body, or at the end for an empty body. Return false to abort the
  // transfer; on_done then reports `aborted`.
  std::function<bool(long status)> on_status;
  // Each block of the decoded body, in order. Return false to abort.
  std::function<bool(std::string_view block)> on_data;
  // Once, last. `failure` is empty on success, else the client's description
  // of what went wrong ("error sending request for url (…)", "request or
  // response body error", …). `aborted` is true when a callback asked to stop.
  std::function<void(std::optional<std::string> failure, bool aborted)> on_done;
};

class DownloadEngine {
 public:
  // Fails with "network: builder error" when libcurl cannot be set up.
  static Result<std::unique_ptr<DownloadEngine>> create(DownloadLimits limits);
  ~DownloadEngine();

  // Starts a GET of `url` now. An address that cannot be requested (not http
  // or https, no host) ends at once through on_done with
  // "builder error for url (…)". May be called from inside any callback.
  void add(const std::string& url, TransferCallbacks callbacks);
  // Calls `fn` once, `delay` from now, inside run(). May be called from
  // inside any callback.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs until no transfer and no timer is left.
  void run();

 private:
  struct Impl;
  explicit DownloadEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norwen::platform
