// The launcher's one window: a borderless GTK window whose whole face is a
// WebKit view of the embedded page. It carries out the page's window actions
// and answers its window queries; which of them the page may ask for is the
// bridge's dispatch's to decide.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/app_config.h"

namespace norwen::shell {

// Told what the window did and what it refused; only test builds have one.
class WindowObserver {
 public:
  // The view stayed on the page instead of going to `uri`.
  virtual void navigation_refused(std::string_view uri) = 0;
  // The page asked for a second window and got none.
  virtual void new_window_refused() = 0;
  // A window action (minimize, startDragging, toggleMaximize) was carried out.
  virtual void action_done(std::string_view action) = 0;
  // Whether the view may go to `uri`, outside the page's origin, all the
  // same: a test's driver shows a document of its own this way, to see that
  // the bridge gives it no hearing.
  virtual bool navigation_allowed(std::string_view uri) = 0;

 protected:
  ~WindowObserver() = default;
};

class WindowShell {
 public:
  // `config` must outlive the window.
  explicit WindowShell(const AppConfig& config) : config_(config) {}
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Set before create(); the launcher has none.
  void set_observer(WindowObserver* observer) { observer_ = observer; }

  // Creates the window, its view running `content`'s scripts and message
  // handlers, and starts loading the page. Main thread, after GTK was
  // initialised. The main loop ends when the window is closed.
  void create(WebKitUserContentManager* content);

  // Whether the window is open; any thread.
  bool alive() const { return alive_; }

  // The rest: main thread only.

  // Carries out one of the window actions (minimize, close, startDragging,
  // toggleMaximize); those the window's configuration does not allow do
  // nothing. Fails with the page's error text when the action cannot be
  // done now ("window: startDragging needs a pressed mouse button") or the
  // window has no such action.
  Result<void, std::string> act(std::string_view action);
  // The actions by themselves; each does nothing that the window's
  // configuration does not allow.
  void minimize();
  void close();
  // Fails when no mouse button is held down on the view.
  Result<void, std::string> start_dragging();
  void toggle_maximize();
  // The answer to the window query `name` as JSON text; nothing when there
  // is no such query.
  std::optional<std::string> query(std::string_view name) const;
  // Calls the page's global function `function` with `text` as its one
  // argument, handed over as a string value: the text never becomes script
  // source. Nothing once the window is gone.
  void call_with_text(const std::string& function, const std::string& text);
  // Whether the document in the view now is the page's own, under
  // norwen://app/: the last load committed there.
  bool showing_page() const;
  // The address of that document; empty before the first one.
  const std::string& document_uri() const { return document_uri_; }

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void release_in_view();

  const AppConfig& config_;
  WindowObserver* observer_ = nullptr;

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
  std::string document_uri_;

  std::atomic<bool> alive_{false};
};

// The first window action or query that `permissions` grant the page but
// the window does not have; nothing when it has them all.
std::optional<std::string> missing_window_request(const Permissions& permissions);

// True for the context menu entries a release build keeps: editing and
// spelling. Navigation (Back, Reload, Open link in new window, ...) and
// Inspect Element go.
bool keep_in_release_menu(WebKitContextMenuAction action);

}  // namespace norwen::shell
