/*
 * Turns update-progress payloads into one line of terminal text. render parses the JSON and picks
 * the wording by phase; for a download it hands the counters to render_bar, which draws the bar
 * and appends speed and ETA. The first render_bar call fixes the start time and start bytes that
 * later calls on the same object measure against.
 */
#include "progress_bar.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace norwen::cli {

double percent_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

std::string format_bytes(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 6) {
    value /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

namespace {

std::string format_duration(double seconds) {
  // Adding 0.5 before the cut rounds to the nearest second: 59.6 becomes 60 and prints as 1:00.
  const auto s = static_cast<long long>(seconds + 0.5);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

std::string ProgressBar::render(const std::string& payload_json, Clock::time_point now) {
  const auto p = nlohmann::json::parse(payload_json, nullptr, false);
  // Parsing runs without exceptions, so malformed text arrives here as a discarded value, which is
  // no object either.
  if (!p.is_object()) return {};
  const std::string phase = p.value("phase", "");
  const auto files_done = p.value("filesDone", std::uint64_t{0});
  const auto files_total = p.value("filesTotal", std::uint64_t{0});
  // Returning here keeps time spent in other phases out of the speed, since only render_bar starts
  // the clock.
  if (phase != "download") {
    return "verifying " + std::to_string(files_done) + "/" + std::to_string(files_total) + " files";
  }
  return render_bar({p.value("doneBytes", std::uint64_t{0}),
                     p.value("totalBytes", std::uint64_t{0}), files_done, files_total},
                    now);
}

std::string ProgressBar::render_bar(const Counts& counts, Clock::time_point now) {
  const std::uint64_t done = counts.done_bytes;
  const std::uint64_t total = counts.total_bytes;
  if (!started_) {
    started_ = true;
    start_time_ = now;
    start_bytes_ = done;
  }
  constexpr int kWidth = 24;
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  const int filled = static_cast<int>(fraction * kWidth + 1e-9);
  std::string line = "[";
  for (int i = 0; i < kWidth; ++i) line += i < filled ? '#' : '-';
  line += "] " + format_bytes(done) + " / " + format_bytes(total) + "  " +
          std::to_string(counts.files_done) + "/" + std::to_string(counts.files_total) + " files";
  const double elapsed = std::chrono::duration<double>(now - start_time_).count();
  // Requiring progress since the start keeps the unsigned difference from wrapping and the ETA's
  // divisor above zero. From 100 to 1100 bytes in 2 s is 500 B/s; with 1500 bytes left the ETA is
  // 0:03.
  if (elapsed > 0.5 && done > start_bytes_) {
    const double speed = static_cast<double>(done - start_bytes_) / elapsed;
    line += "  " + format_bytes(static_cast<std::uint64_t>(speed)) + "/s";
    if (total > done) line += "  ETA " + format_duration(static_cast<double>(total - done) / speed);
  }
  return line;
}

}  // namespace norwen::cli
