// The launcher's one window: a borderless GTK window whose whole face is a
// WebKit view of the embedded page, and the bridge between that page and the
// command handler. It is the window front end's AppHandle.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/app_handle.h"
#include "lib/command_handler.h"
#include "shell/app_config.h"
#include "shell/bridge_request.h"
#include "updater/engine_options.h"

namespace norwen::shell {

class WindowShell final : public AppHandle {
 public:
  // `config`, `options` and `runtime` must outlive the shell.
  WindowShell(const AppConfig& config, const EngineOptions& options, Runtime& runtime);
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // The handler that answers the page's commands; set before create().
  void set_command_handler(CommandHandler* handler) { handler_ = handler; }

  // Creates the window and starts loading the page. Main thread, after GTK
  // was initialised. The main loop ends when the window is closed.
  void create();

  // AppHandle; both may be called from any thread.
  void emit(std::string_view event, const std::string& payload_json) override;
  bool minimize_window(std::string_view label) override;

 private:
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void handle_message(std::string_view text);
  void handle_window(std::uint64_t id, const std::string& action);
  void release_in_view();
  std::string window_query(const std::string& name) const;
  void handle_test(std::uint64_t id, const BridgeRequest& request);
  void reply_value(std::uint64_t id, const std::string& value_json);
  void reply_error(std::uint64_t id, std::string_view error);
  // Hands `argument` (JSON text) to the page's receiver; any thread.
  void deliver(std::string argument);
  // Test builds: one line on standard output for the test driver.
  void test_log(const std::string& json_line) const;

  const AppConfig& config_;
  const EngineOptions& options_;
  Runtime& runtime_;
  CommandHandler* handler_ = nullptr;

  // Main thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  struct Press {
    bool down = false;
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    gdouble x = 0;  // in the view
    gdouble y = 0;
    guint32 time = 0;
  } press_;
  bool reloaded_after_crash_ = false;

  std::atomic<bool> window_alive_{false};
};

// True for the context menu entries a release build keeps: editing and
// spelling. Navigation (Back, Reload, Open link in new window, ...) and
// Inspect Element go.
bool keep_in_release_menu(WebKitContextMenuAction action);

}  // namespace norwen::shell
