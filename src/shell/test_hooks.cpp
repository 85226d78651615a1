/*
 * Carries out the test page's requests and tells the driver what the window did or refused. A
 * request arrives with a name and a JSON payload, and each branch ends in an answer or a refusal
 * under the request's id, sent through the hooks' own receiver. Reports and observer calls bypass
 * the page and become single tagged lines on standard output.
 */
#include "shell/test_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "shell/embedded_files.h"

namespace norwen::shell {
namespace {

using nlohmann::json;

// An indent of -1 keeps the text on one line, as the driver's line format needs; invalid UTF-8 is
// replaced, where the default handler would throw.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

Result<void, std::string> TestHooks::install(WebKitUserContentManager* content) {
  const EmbeddedFile* file = find_file(test_hook_files(), "test_hooks.js");
  std::optional<std::string> text = file != nullptr ? decompress(*file) : std::nullopt;
  if (!text) return Unexpected(std::string("the test hooks' script is missing or corrupt"));
  // The null ends the list of patterns. With it the script runs only in documents of the page's
  // own origin, so a foreign page that navigation_allowed() lets in does not get it.
  const gchar* const allow[] = {"norwen://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return {};
}

void TestHooks::handle(const BridgeRequest& request) {
  const json message = json::parse(request.payload_json, nullptr, false);
  if (request.name == "report") {
    log(compact(json{{"report", message.value("data", json())}}));
    page_.answer(request.id, "null");
  } else if (request.name == "env") {
    // Only the driver's own variables, never the process's environment.
    const std::string name = message.value("name", "");
    // A name without the prefix is never looked up: "HOME" gets null, just as an unset variable
    // does. A variable that is set but empty gets "" instead.
    const char* value = name.starts_with("NORWEN_TEST_") ? std::getenv(name.c_str()) : nullptr;
    std::string out = "null";
    if (value != nullptr) {
      out.clear();
      append_json_string(out, value, InvalidUtf8::replace);
    }
    page_.answer(request.id, out);
  } else if (request.name == "emitFromWorker") {
    // Events sent from a pool thread, as the backend's progress is.
    std::string event = message.value("event", "");
    std::vector<std::string> payloads;
    if (message.contains("payloads") && message["payloads"].is_array()) {
      for (const json& payload : message["payloads"]) payloads.push_back(payload.dump());
    }
    // The task may run after this call has returned, so it owns the event name and payloads. One
    // task sends them all, which keeps their order.
    runtime_.workers.post([this, event = std::move(event), payloads = std::move(payloads)] {
      for (const std::string& payload : payloads) app_.emit(event, payload);
    });
    // Confirms only that the task was queued; the events may reach the page before or after this
    // answer.
    page_.answer(request.id, "null");
  } else {
    page_.refuse(request.id, "forbidden: unknown test operation");
  }
}

void TestHooks::navigation_refused(std::string_view uri) {
  std::string line = "{\"refusedNavigation\":";
  append_json_string(line, uri, InvalidUtf8::replace);
  log(line + "}");
}

void TestHooks::message_refused(std::string_view document) {
  std::string line = "{\"refusedMessage\":";
  append_json_string(line, document, InvalidUtf8::replace);
  log(line + "}");
}

// The whole address must match, with no prefix or pattern; an unset or empty variable allows
// nothing.
bool TestHooks::navigation_allowed(std::string_view uri) {
  const char* foreign = std::getenv("NORWEN_TEST_FOREIGN_PAGE");
  return foreign != nullptr && *foreign != '\0' && uri == foreign;
}

void TestHooks::new_window_refused() {
  log("{\"refusedNewWindow\":true}");
}

// The action "minimize" prints NORWEN-TEST {"native":"minimize"}; append_json_string supplies the
// quotes.
void TestHooks::action_done(std::string_view action) {
  std::string line = "{\"native\":";
  append_json_string(line, action, InvalidUtf8::replace);
  log(line + "}");
}

void TestHooks::log(const std::string& json_line) {
  std::printf("NORWEN-TEST %s\n", json_line.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a waiting driver would not see
  // the line until much later.
  std::fflush(stdout);
}

}  // namespace norwen::shell
