// A release served by a loopback server, an install folder and a recorder of
// progress events, for the update tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/app_handle.h"
#include "lib/manifest.h"
#include "platform/sha256.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace norwen::testing {

inline std::string sha256_hex(std::string_view content) {
  platform::Sha256 h;
  h.update(content.data(), content.size());
  return h.finish();
}

// Records the "update-progress" payloads, parsed.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "update-progress") events_.push_back(nlohmann::json::parse(payload));
    raw_.push_back(payload);
  }
  bool minimize_window(std::string_view) override { return false; }
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> raw() const {
    std::lock_guard lock(mutex_);
    return raw_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> raw_;
};

// The server path of a file's content: /files/ab/abcd…
inline std::string content_path(std::string_view sha256) {
  std::string h(sha256);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "/files/" + h.substr(0, 2) + "/" + h;
}

// Serves `content` for a file and returns its manifest entry.
inline ManifestFile serve(LoopbackServer& server, std::string path, const std::string& content) {
  const std::string sha = sha256_hex(content);
  server.on(content_path(sha), Response::text(200, content));
  return ManifestFile{std::move(path), content.size(), sha};
}

}  // namespace norwen::testing
