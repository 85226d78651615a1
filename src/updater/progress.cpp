#include "updater/progress.h"

#include "base/json_text.h"

namespace norwen {

std::string progress_json(const UpdateProgress& progress) {
  // Written straight into the text: a download run sends one per file.
  std::string out;
  // With phase "download" the fixed text takes 87 bytes, which leaves 25 for the digits of the
  // four numbers; longer text merely reallocates.
  out.reserve(112 + progress.current.size());
  out += "{\"phase\":";
  append_json_string(out, progress.phase, InvalidUtf8::replace);
  out += ",\"doneBytes\":";
  append_json_number(out, progress.done_bytes);
  out += ",\"totalBytes\":";
  append_json_number(out, progress.total_bytes);
  out += ",\"filesDone\":";
  append_json_number(out, progress.files_done);
  out += ",\"filesTotal\":";
  append_json_number(out, progress.files_total);
  out += ",\"current\":";
  append_json_string(out, progress.current, InvalidUtf8::replace);
  out += '}';
  return out;
}

void send_progress(EventSink& events, const UpdateProgress& progress) noexcept {
  try {
    events.emit(kProgressEvent, progress_json(progress));
  } catch (...) {
    // A lost event changes nothing; the command's answer tells the outcome.
  }
}

bool ScanThrottle::due() {
  const auto now = clock_.now();
  if (last_sent_ && now - *last_sent_ <= interval_) return false;
  last_sent_ = now;
  return true;
}

ProgressTracker::ProgressTracker(EventSink& events, std::uint64_t total_bytes_in,
                                 std::uint64_t files_total_in, std::chrono::milliseconds interval,
                                 const Clock& clock)
    : total_bytes(total_bytes_in),
      files_total(files_total_in),
      events_(events),
      clock_(clock),
      interval_(interval),
      last_sent_(clock_.now() - std::chrono::seconds(1)) {}

void ProgressTracker::report(std::string_view current, bool force) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (!force) {
    // A clock that reads earlier than the last event counts as no time passed.
    const auto passed = now > last_sent_ ? now - last_sent_ : Clock::Duration::zero();
    if (passed < interval_) return;
  }
  last_sent_ = now;
  UpdateProgress progress;
  progress.phase = "download";
  progress.done_bytes = done_bytes.load();
  progress.total_bytes = total_bytes;
  progress.files_done = files_done.load();
  progress.files_total = files_total;
  progress.current = std::string(current);
  send_progress(events_, progress);
}

}  // namespace norwen
