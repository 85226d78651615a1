// A one-line progress display for a terminal, shared by the command-line
// front ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace norwen::cli {

// "1.5 MiB", "512 B": binary units, one decimal above bytes.
std::string format_bytes(std::uint64_t bytes);
// `part` in percent of `whole`; 0 when `whole` is 0.
double percent_of(std::uint64_t part, std::uint64_t whole);

// Renders update-progress payloads as one line that redraws itself.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::uint64_t done_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
  };

  // The bar with bytes and files done, then speed and ETA once half a second
  // has passed since the first call, `now` being the time of this one.
  std::string render_bar(const Counts& counts, Clock::time_point now);

  // The line for one update-progress event (without the leading carriage return), `now`
  // being the event's arrival time; speed and ETA come from the bytes seen
  // since the run's first event.
  std::string render(const std::string& payload_json, Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point start_time_{};
  std::uint64_t start_bytes_ = 0;
};

}  // namespace norwen::cli
