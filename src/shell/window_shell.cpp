#include "shell/window_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_text.h"
#include "platform/memory.h"
#include "platform/opener.h"
#include "shell/main_thread.h"
#include "shell/page_scheme.h"

namespace norwen::shell {
namespace {

using nlohmann::json;

// Test builds of the shell let the test page report, read the driver's
// variables and send events from a worker; the launcher has none of it.
#ifdef NORWEN_SHELL_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

constexpr guint kTrimDelaySeconds = 2;

std::string rgb_css(const std::uint8_t (&rgb)[3]) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// The emblem as a pixbuf, or null when the page carries none.
GdkPixbuf* load_icon(const AppConfig& config) {
  const EmbeddedFile* file = find_file(config.page, config.identity.icon);
  if (file == nullptr) return nullptr;
  std::optional<std::string> png = decompress(*file);
  if (!png) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? model : ""},
          {"position", {{"x", area.x}, {"y", area.y}}},
          {"size", {{"width", area.width}, {"height", area.height}}},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// Whether `button` of the pointer is held down now, as the X server sees it.
bool button_held(GtkWidget* widget, guint button) {
  GdkWindow* window = gtk_widget_get_window(widget);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (window == nullptr || pointer == nullptr || button < 1 || button > 5) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

}  // namespace

bool keep_in_release_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

WindowShell::WindowShell(const AppConfig& config, const EngineOptions& options, Runtime& runtime)
    : config_(config), options_(options), runtime_(runtime) {}

void WindowShell::create() {
  const WindowConfig& wc = config_.window;

  WebKitWebContext* context = webkit_web_context_get_default();
  // One small page that never navigates: no back/forward or page cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, config_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = config_.bridge_script;
  if (kTestHooks) {
    const std::string off = "const TEST_HOOKS = false;";
    if (auto at = bridge.find(off); at != std::string::npos) {
      bridge.replace(at, off.size(), "const TEST_HOOKS = true;");
    }
  }
  const gchar* const allow[] = {"norwen://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::norwen", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "norwen");

  WebKitSettings* settings = webkit_settings_new();
  // No GPU here or on most players' machines that matter for a still page;
  // compositing off spares a GL context and its memory.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  const GdkRGBA background = {wc.background[0] / 255.0, wc.background[1] / 255.0,
                              wc.background[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &background);
  gtk_widget_set_size_request(GTK_WIDGET(view_), wc.width, wc.height);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Once the page has loaded and asked for its first state, the start-up's
  // freed heap (the page's files, the first request's set-up) goes back to
  // the system: 1.6 MiB in this process.
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     g_timeout_add_seconds(
                         kTrimDelaySeconds,
                         +[](gpointer) -> gboolean {
                           platform::release_free_heap();
                           return G_SOURCE_REMOVE;
                         },
                         nullptr);
                   }),
                   nullptr);
#ifdef NORWEN_SHELL_BENCH
  // The window benchmark's runner reads when the page finished loading.
  g_signal_connect(
      view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("load-finished %ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
        std::fflush(stdout);
      }),
      nullptr);
#endif

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window_), wc.closable);
  gtk_window_set_default_size(GTK_WINDOW(window_), wc.width, wc.height);
  if (wc.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = load_icon(config_)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  // The window's own background matches the page's, so nothing light shows
  // between mapping the window and the page's first paint.
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + rgb_css(wc.background) + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  const std::string start = std::string(kPageOrigin) + wc.url;
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  window_alive_ = true;
}

void WindowShell::on_realize(GtkWidget* widget, gpointer self) {
  const WindowConfig& wc = static_cast<WindowShell*>(self)->config_.window;
  // Tells the window manager which functions to offer; without a frame
  // there is no maximise button, but a manager's key binding would still
  // maximise a window that allows it.
  int functions = GDK_FUNC_MOVE;
  if (wc.resizable) functions |= GDK_FUNC_RESIZE;
  if (wc.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (wc.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (wc.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void WindowShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  shell->window_alive_ = false;
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  gtk_main_quit();
}

gboolean WindowShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer self) {
  auto* shell = static_cast<WindowShell*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && std::strncmp(uri, kPageOrigin, std::strlen(kPageOrigin)) == 0) {
        webkit_policy_decision_use(decision);
      } else {
        if (kTestHooks) {
          std::string line = "{\"refusedNavigation\":";
          append_json_string(line, uri != nullptr ? uri : "", InvalidUtf8::replace);
          shell->test_log(line + "}");
        }
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // target=_blank and window.open: the page never gets a second window.
      if (kTestHooks) shell->test_log("{\"refusedNewWindow\":true}");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* WindowShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean WindowShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        !keep_in_release_menu(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  // Separators alone make no menu.
  bool any = false;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    if (!webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(l->data))) any = true;
  }
  return any ? FALSE : TRUE;
#else
  (void)menu;
  return FALSE;
#endif
}

gboolean WindowShell::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A move drag must start from the press that the page saw, with its
  // position and time; the page's request arrives just after it.
  auto& press = static_cast<WindowShell*>(self)->press_;
  if (event->type == GDK_BUTTON_PRESS) {
    press = {true,
             event->button,
             static_cast<gint>(event->x_root),
             static_cast<gint>(event->y_root),
             event->x,
             event->y,
             event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    press.down = false;
  }
  return FALSE;
}

void WindowShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                            gpointer self) {
  // Once, so a page that crashes its process on load cannot loop.
  auto* shell = static_cast<WindowShell*>(self);
  if (shell->reloaded_after_crash_) return;
  shell->reloaded_after_crash_ = true;
  const std::string start = std::string(kPageOrigin) + shell->config_.window.url;
  webkit_web_view_load_uri(view, start.c_str());
}

void WindowShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer self) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;  // unanswerable: the bridge sends only text
  gchar* text = jsc_value_to_string(value);
  static_cast<WindowShell*>(self)->handle_message(text);
  g_free(text);
}

void WindowShell::handle_message(std::string_view text) {
  BridgeMessage message = read_bridge_message(text);
  if (!message.id) return;
  const std::uint64_t id = *message.id;
  if (!message.request) {
    reply_error(id, message.refusal);
    return;
  }
  const BridgeRequest& request = *message.request;
  if (auto refusal = refuse(request, config_.permissions, kTestHooks)) {
    reply_error(id, *refusal);
    return;
  }
  switch (request.op) {
    case BridgeOp::invoke: {
      const bool handled = handler_ != nullptr &&
                           handler_->handle(request.name, [this, id](Result<std::string> answer) {
                             if (answer)
                               reply_value(id, *answer);
                             else
                               reply_error(id, answer.error().text());
                           });
      if (!handled) reply_error(id, "forbidden: unknown command " + request.name);
      break;
    }
    case BridgeOp::listen:
    case BridgeOp::unlisten:
      // Listeners live in the page; every event goes to it.
      reply_value(id, "null");
      break;
    case BridgeOp::emit:
      emit(request.name, request.payload_json);
      reply_value(id, "null");
      break;
    case BridgeOp::window:
      handle_window(id, request.name);
      break;
    case BridgeOp::open_url: {
      // The opener may take seconds to give its verdict; it runs on a worker
      // so the window keeps drawing.
      std::string address = *permitted_url(request.name, config_.permissions.open_url);
      runtime_.workers.post([this, id, address = std::move(address)] {
        auto opened = platform::open_url(address, options_.opener, options_.opener_wait);
        if (opened)
          reply_value(id, "null");
        else
          reply_error(id, "opener: " + opened.error());
      });
      break;
    }
    case BridgeOp::test:
      handle_test(id, request);
      break;
  }
}

void WindowShell::handle_window(std::uint64_t id, const std::string& action) {
  if (window_ == nullptr) return;
  const WindowConfig& wc = config_.window;
  GtkWindow* window = GTK_WINDOW(window_);
  if (action == "minimize") {
    if (wc.minimizable) {
      gtk_window_iconify(window);
      if (kTestHooks) test_log("{\"native\":\"minimize\"}");
    }
    reply_value(id, "null");
  } else if (action == "close") {
    reply_value(id, "null");
    if (wc.closable) gtk_window_close(window);
  } else if (action == "startDragging") {
    // The press may be over by the time the page's request arrives; a move
    // begun then would follow the pointer until the next release.
    if (!press_.down || !button_held(window_, press_.button)) {
      press_.down = false;
      reply_error(id, "window: startDragging needs a pressed mouse button");
      return;
    }
    gtk_window_begin_move_drag(window, static_cast<gint>(press_.button), press_.x_root,
                               press_.y_root, press_.time);
    press_.down = false;  // the window manager has the pointer now
    release_in_view();
    if (kTestHooks) test_log("{\"native\":\"startDragging\"}");
    reply_value(id, "null");
  } else if (action == "toggleMaximize") {
    // A window that is not maximisable ignores it, as its frame would.
    if (wc.maximizable) {
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
    }
    if (kTestHooks) test_log("{\"native\":\"toggleMaximize\"}");
    reply_value(id, "null");
  } else {
    reply_value(id, window_query(action));
  }
}

void WindowShell::release_in_view() {
  // The move's pointer grab takes the real release away from the view, which
  // would then hold the page's element as pressed and send every later
  // press to it; so the view gets a release of its own now.
  GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(view_));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  if (target == nullptr || seat == nullptr) return;
  GdkEvent* release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(target));
  release->button.send_event = TRUE;
  release->button.time = press_.time;
  release->button.x = press_.x;
  release->button.y = press_.y;
  release->button.x_root = press_.x_root;
  release->button.y_root = press_.y_root;
  release->button.button = press_.button;
  release->button.state = static_cast<GdkModifierType>(GDK_BUTTON1_MASK << (press_.button - 1));
  gdk_event_set_device(release, gdk_seat_get_pointer(seat));
  gtk_widget_event(GTK_WIDGET(view_), release);
  gdk_event_free(release);  // also drops the window's reference
}

std::string WindowShell::window_query(const std::string& name) const {
  const WindowConfig& wc = config_.window;
  GtkWindow* window = GTK_WINDOW(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  const GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState{};
  GdkDisplay* display = gtk_widget_get_display(window_);
  json value;
  if (name == "innerSize") {
    value = {{"width", gtk_widget_get_allocated_width(GTK_WIDGET(view_))},
             {"height", gtk_widget_get_allocated_height(GTK_WIDGET(view_))}};
  } else if (name == "outerSize") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    value = {{"width", width}, {"height", height}};
  } else if (name == "innerPosition" || name == "outerPosition") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    value = {{"x", x}, {"y", y}};
  } else if (name == "scaleFactor") {
    value = gtk_widget_get_scale_factor(window_);
  } else if (name == "title") {
    value = gtk_window_get_title(window) != nullptr ? gtk_window_get_title(window) : "";
  } else if (name == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    value = dark ? "dark" : "light";
  } else if (name == "currentMonitor") {
    value = gdk != nullptr ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : json();
  } else if (name == "primaryMonitor") {
    value = monitor_json(gdk_display_get_primary_monitor(display));
  } else if (name == "availableMonitors") {
    value = json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      value.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
  } else if (name == "isVisible") {
    value = static_cast<bool>(gtk_widget_get_visible(window_));
  } else if (name == "isFocused") {
    value = static_cast<bool>(gtk_window_is_active(window));
  } else if (name == "isMinimized") {
    value = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  } else if (name == "isMaximized") {
    value = static_cast<bool>(gtk_window_is_maximized(window));
  } else if (name == "isFullscreen") {
    value = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  } else if (name == "isDecorated") {
    value = static_cast<bool>(gtk_window_get_decorated(window));
  } else if (name == "isResizable") {
    value = static_cast<bool>(gtk_window_get_resizable(window));
  } else if (name == "isMaximizable") {
    value = wc.maximizable;
  } else if (name == "isMinimizable") {
    value = wc.minimizable;
  } else if (name == "isClosable") {
    value = wc.closable && gtk_window_get_deletable(window);
  } else if (name == "isAlwaysOnTop") {
    value = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  }
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void WindowShell::handle_test(std::uint64_t id, const BridgeRequest& request) {
#ifndef NORWEN_SHELL_TEST_HOOKS
  (void)request;
  reply_error(id, "forbidden: unknown operation test");
#else
  const json message = json::parse(request.payload_json, nullptr, false);
  if (request.name == "report") {
    test_log(json{{"report", message.value("data", json())}}.dump(-1, ' ', false,
                                                                  json::error_handler_t::replace));
    reply_value(id, "null");
  } else if (request.name == "env") {
    // Only the driver's own variables, never the process's environment.
    const std::string name = message.value("name", "");
    const char* value = name.starts_with("NORWEN_TEST_") ? std::getenv(name.c_str()) : nullptr;
    std::string out;
    if (value != nullptr) append_json_string(out, value, InvalidUtf8::replace);
    reply_value(id, value != nullptr ? out : "null");
  } else if (request.name == "emitFromWorker") {
    // Events sent from a pool thread, as the backend's progress is.
    std::string event = message.value("event", "");
    std::vector<std::string> payloads;
    if (message.contains("payloads") && message["payloads"].is_array()) {
      for (const json& payload : message["payloads"]) payloads.push_back(payload.dump());
    }
    runtime_.workers.post([this, event = std::move(event), payloads = std::move(payloads)] {
      for (const std::string& payload : payloads) emit(event, payload);
    });
    reply_value(id, "null");
  } else {
    reply_error(id, "forbidden: unknown test operation");
  }
#endif
}

void WindowShell::emit(std::string_view event, const std::string& payload_json) {
  std::string argument = "{\"event\":";
  append_json_string(argument, event, InvalidUtf8::replace);
  argument += ",\"payload\":";
  argument += payload_json;
  argument += '}';
  deliver(std::move(argument));
}

bool WindowShell::minimize_window(std::string_view label) {
  if (label != config_.window.label || !window_alive_) return false;
  post_to_main([this] {
    if (window_ == nullptr || !config_.window.minimizable) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    if (kTestHooks) test_log("{\"native\":\"minimize\"}");
  });
  return true;
}

void WindowShell::reply_value(std::uint64_t id, const std::string& value_json) {
  std::string argument = "{\"id\":";
  append_json_number(argument, id);
  argument += ",\"ok\":true,\"value\":";
  argument += value_json;
  argument += '}';
  deliver(std::move(argument));
}

void WindowShell::reply_error(std::uint64_t id, std::string_view error) {
  std::string argument = "{\"id\":";
  append_json_number(argument, id);
  argument += ",\"ok\":false,\"error\":";
  append_json_string(argument, error, InvalidUtf8::replace);
  argument += '}';
  deliver(std::move(argument));
}

void WindowShell::deliver(std::string argument) {
  post_to_main([this, script = "__norwenReceive(" + argument + ");"] {
    if (view_ == nullptr) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void WindowShell::test_log(const std::string& json_line) const {
  if constexpr (!kTestHooks) return;
  std::printf("NORWEN-TEST %s\n", json_line.c_str());
  std::fflush(stdout);
}

}  // namespace norwen::shell
