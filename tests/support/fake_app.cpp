/*
 * Records what the code under test asks of its front end, so that a test can assert on it
 * afterwards. One mutex guards the three logs, and the getters return copies, which stay valid
 * while other threads go on recording.
 */
#include "support/fake_app.h"

#include <stdexcept>

namespace norwen::testing {

void FakeApp::emit(std::string_view event, const std::string& payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload_json, std::chrono::steady_clock::now()});
  }
  // Thrown after the lock is released and the event stored, so events() still shows the emit that
  // failed.
  if (throw_on_emit) throw std::runtime_error("front end gone");
}

bool FakeApp::minimize_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    labels_.emplace_back(label);
    threads_.push_back(std::this_thread::get_id());
  }
  // Called without the lock held, so the callback may use labels(), threads() or clear() without
  // deadlocking.
  if (on_minimize) on_minimize();
  return has_main;
}

std::vector<std::pair<std::string, std::string>> FakeApp::events() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Event& e : events_) out.emplace_back(e.name, e.payload);
  return out;
}

std::vector<std::string> FakeApp::payloads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Event& e : events_) out.push_back(e.payload);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeApp::event_times() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const Event& e : events_) out.push_back(e.at);
  return out;
}

std::vector<std::string> FakeApp::labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

std::vector<std::thread::id> FakeApp::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void FakeApp::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  labels_.clear();
  threads_.clear();
}

}  // namespace norwen::testing
