// The "update-progress" event: its payload, how it is sent, and the throttle
// that keeps events about 120 ms apart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "updater/event_sink.h"

namespace norwen {

inline constexpr std::string_view kProgressEvent = "update-progress";

// The payload of one event.
struct UpdateProgress {
  std::string phase;  // "verify" or "download"
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current;  // manifest path; may be empty

  bool operator==(const UpdateProgress&) const = default;
};

// {"phase":…,"doneBytes":…,"totalBytes":…,"filesDone":…,"filesTotal":…,
// "current":…}, compact. Bytes of `current` that are not valid UTF-8 become
// U+FFFD, so encoding never fails.
std::string progress_json(const UpdateProgress& progress);

// Sends `progress` as "update-progress" to every page view without waiting.
// Delivery failures are ignored; nothing here can stop the work reported on.
void send_progress(EventSink& events, const UpdateProgress& progress) noexcept;

// The verification scan's throttle: due() is true for the first call and then
// whenever more than `interval` has passed since the last true answer. Single
// threaded, no lock.
class ScanThrottle {
 public:
  ScanThrottle(const Clock& clock, std::chrono::milliseconds interval)
      : clock_(clock), interval_(interval) {}
  // Answers whether to send now; a true answer restarts the interval.
  bool due();

 private:
  const Clock& clock_;
  std::chrono::milliseconds interval_;
  std::optional<Clock::TimePoint> last_sent_;
};

// The shared progress record of one download run. The run's downloads add to
// done_bytes as data arrives and to files_done as files are placed (and take back
// the bytes of a failed attempt), then call report(). Create it once per run,
// after the HTTP client is ready, and send the run's forced first event right
// away.
class ProgressTracker {
 public:
  ProgressTracker(EventSink& events, std::uint64_t total_bytes, std::uint64_t files_total,
                  std::chrono::milliseconds interval, const Clock& clock = steady_clock());

  // Sends a "download" event built from this record with `current` when
  // `force` is set or when at least the interval (120 ms in production) has
  // passed since the last event; otherwise does nothing. Thread-safe: events
  // of one run leave one at a time, in the order their callers took the lock.
  void report(std::string_view current, bool force);

  // Counts `bytes` more as done, for `current`, and reports unforced.
  void add_done(std::uint64_t bytes, std::string_view current) {
    done_bytes += bytes;
    report(current, false);
  }
  // Takes back bytes that work which failed had counted: the one way any
  // download gives progress back.
  void take_back(std::uint64_t bytes) { done_bytes -= bytes; }

  std::atomic<std::uint64_t> done_bytes{0};  // sent as "doneBytes"
  std::atomic<std::uint64_t> files_done{0};  // sent as "filesDone"
  const std::uint64_t total_bytes;           // sent as "totalBytes"
  const std::uint64_t files_total;           // sent as "filesTotal"

 private:
  EventSink& events_;
  const Clock& clock_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;            // guards last_sent_ and the sending
  Clock::TimePoint last_sent_;  // starts 1 s before creation
};

}  // namespace norwen
