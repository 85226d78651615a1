#include "shell/window_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/memory.h"
#include "shell/page_scheme.h"
#include "shell/window_queries.h"

namespace norwen::shell {
namespace {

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

struct WindowAction {
  std::string_view name;
  Result<void, std::string> (*run)(WindowShell&);
};

constexpr WindowAction kActions[] = {
    {"minimize",
     [](WindowShell& w) -> Result<void, std::string> {
       w.minimize();
       return {};
     }},
    {"close",
     [](WindowShell& w) -> Result<void, std::string> {
       w.close();
       return {};
     }},
    {"startDragging", [](WindowShell& w) { return w.start_dragging(); }},
    {"toggleMaximize",
     [](WindowShell& w) -> Result<void, std::string> {
       w.toggle_maximize();
       return {};
     }},
};

const WindowAction* find_action(std::string_view name) {
  const auto found = std::find_if(std::begin(kActions), std::end(kActions),
                                  [&](const WindowAction& a) { return a.name == name; });
  return found != std::end(kActions) ? found : nullptr;
}

}  // namespace

std::optional<std::string> missing_window_request(const Permissions& permissions) {
  for (const std::string& name : permissions.window_actions) {
    if (find_action(name) == nullptr) return name;
  }
  for (const std::string& name : permissions.window_queries) {
    if (!is_window_query(name)) return name;
  }
  return std::nullopt;
}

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

void WindowShell::create(WebKitUserContentManager* content) {
  const WindowConfig& wc = config_.window;

  WebKitWebContext* context = webkit_web_context_get_default();
  // One small page that never navigates: no back/forward or page cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(context, config_);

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
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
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
  alive_ = true;
}

void WindowShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // From the commit on, the view shows the new document; whatever the bridge
  // hears comes from it (the web process sends in order).
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<WindowShell*>(self)->document_uri_ = uri != nullptr ? uri : "";
}

bool WindowShell::showing_page() const {
  return view_ != nullptr && document_uri_.starts_with(kPageOrigin);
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
  shell->alive_ = false;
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
      } else if (uri != nullptr && shell->observer_ != nullptr &&
                 shell->observer_->navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        if (shell->observer_ != nullptr) shell->observer_->navigation_refused(uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // target=_blank and window.open: the page never gets a second window.
      if (shell->observer_ != nullptr) shell->observer_->new_window_refused();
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

Result<void, std::string> WindowShell::act(std::string_view action) {
  const WindowAction* found = find_action(action);
  if (found == nullptr) return Unexpected("window: no action " + std::string(action));
  return found->run(*this);
}

void WindowShell::minimize() {
  if (window_ == nullptr || !config_.window.minimizable) return;
  gtk_window_iconify(GTK_WINDOW(window_));
  if (observer_ != nullptr) observer_->action_done("minimize");
}

void WindowShell::close() {
  if (window_ != nullptr && config_.window.closable) gtk_window_close(GTK_WINDOW(window_));
}

Result<void, std::string> WindowShell::start_dragging() {
  // The press may be over by the time the page's request arrives; a move
  // begun then would follow the pointer until the next release.
  if (window_ == nullptr || !press_.down || !button_held(window_, press_.button)) {
    press_.down = false;
    return Unexpected(std::string("window: startDragging needs a pressed mouse button"));
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), press_.x_root,
                             press_.y_root, press_.time);
  press_.down = false;  // the window manager has the pointer now
  release_in_view();
  if (observer_ != nullptr) observer_->action_done("startDragging");
  return {};
}

void WindowShell::toggle_maximize() {
  if (window_ == nullptr) return;
  // A window that is not maximisable ignores it, as its frame would.
  if (config_.window.maximizable) {
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  }
  if (observer_ != nullptr) observer_->action_done("toggleMaximize");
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

std::optional<std::string> WindowShell::query(std::string_view name) const {
  if (window_ == nullptr) return std::nullopt;
  return answer_window_query(name, {GTK_WINDOW(window_), GTK_WIDGET(view_), config_.window});
}

void WindowShell::call_with_text(const std::string& function, const std::string& text) {
  if (view_ == nullptr) return;
  // A GVariant string must be UTF-8; our JSON writers produce it, and should
  // a byte slip through, the page gets U+FFFD rather than nothing.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert_value(&arguments, "text", g_variant_new_take_string(valid));
  const std::string body = function + "(text);";
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), g_variant_dict_end(&arguments),
      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace norwen::shell
