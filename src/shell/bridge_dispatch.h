// The bridge's native half. Every message the page posts through the one
// script message handler arrives here, is read and vetted against the
// permissions before anything runs (or dropped unread while the view shows a
// document from anywhere but the page's origin), and goes to what answers
// it: commands to the command handler, window requests to the window,
// addresses to the opener. Answers and events go back through the page's
// receiver. It is the window front end's AppHandle.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/command_handler.h"
#include "lib/launcher_environment.h"
#include "shell/app_config.h"
#include "shell/bridge_request.h"
#include "shell/page_receiver.h"
#include "shell/window_shell.h"

namespace norwen::shell {

// Answers the page's test operation and hears of messages that were given
// no hearing. Only test builds have one; without it the operation is refused
// as unknown, as any other.
class TestOperations {
 public:
  // Main thread. Answers `request.id` exactly once, by its own means.
  virtual void handle(const BridgeRequest& request) = 0;
  // Main thread. A message came from `document`, which is not the page.
  virtual void message_refused(std::string_view document) = 0;

 protected:
  ~TestOperations() = default;
};

class BridgeDispatch final : public AppHandle {
 public:
  // `config`, `settings`, `runtime` and `window` must outlive the dispatch.
  BridgeDispatch(const AppConfig& config, const LauncherSettings& settings, Runtime& runtime,
                 WindowShell& window);
  BridgeDispatch(const BridgeDispatch&) = delete;
  BridgeDispatch& operator=(const BridgeDispatch&) = delete;

  // Both are set before install().
  void set_command_handler(CommandHandler* handler) { handler_ = handler; }
  void set_test_operations(TestOperations* test) { test_ = test; }

  // Adds the bridge script, run at document start in the page's top frame,
  // and the message handler that feeds this dispatch. Main thread.
  void install(WebKitUserContentManager* content);

  // AppHandle; both may be called from any thread.
  void emit(std::string_view event, const std::string& payload_json) override;
  bool minimize_window(std::string_view label) override;

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  void handle_message(std::string_view text);
  void invoke(const BridgeRequest& request);
  void handle_window(const BridgeRequest& request);
  void open_url(const BridgeRequest& request);

  const AppConfig& config_;
  const LauncherSettings& settings_;
  Runtime& runtime_;
  WindowShell& window_;
  CommandHandler* handler_ = nullptr;
  TestOperations* test_ = nullptr;
  PageReceiver page_;
};

}  // namespace norwen::shell
