// A one-line progress display for a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norwen::cli {

// "1.5 MiB", "512 B": binary units, one decimal above bytes.
std::string format_bytes(std::uint64_t bytes);

// Renders update-progress payloads as one line that redraws itself.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // The line for one event (without the leading carriage return), `now`
  // being the event's arrival time; speed and ETA come from the bytes seen
  // since the run's first event.
  std::string render(const std::string& payload_json, Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point start_time_{};
  std::uint64_t start_bytes_ = 0;
};

}  // namespace norwen::cli
