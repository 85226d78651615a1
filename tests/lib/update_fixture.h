// Contents served by content address from a loopback server, and progress
// events read back, for the update tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "release/manifest.h"
#include "support/fake_app.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"
#include "support/test_support.h"

namespace norwen::testing {

// The progress payloads that `app` received, parsed.
inline std::vector<nlohmann::json> progress_events(FakeApp& app) {
  std::vector<nlohmann::json> parsed;
  for (const auto& [event, payload] : app.events()) {
    if (event == "update-progress") parsed.push_back(nlohmann::json::parse(payload));
  }
  return parsed;
}

// The server path of a file's content: /files/ab/abcd…
inline std::string content_path(std::string_view sha256) {
  const std::string h = to_lower_ascii(std::string(sha256));
  return "/files/" + h.substr(0, 2) + "/" + h;
}

// Serves `content` for a file and returns its manifest entry.
inline ManifestFile serve(LoopbackServer& server, std::string path, const std::string& content) {
  const std::string sha = sha256_hex(content);
  server.on(content_path(sha), Response::text(200, content));
  return ManifestFile{std::move(path), content.size(), sha};
}

}  // namespace norwen::testing
