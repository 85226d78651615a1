/*
 * Answers read-only questions about the window by looking the name up in a fixed table and running
 * the function stored beside it. Each function reads GTK, GDK or the window's configuration at the
 * moment of the call and returns a JSON value, which is turned into text in one place at the end.
 * Nothing is cached, so two calls may differ as the user moves or resizes the window. The check
 * for a known name uses the same lookup as the answer, so the two cannot disagree.
 */
#include "shell/window_queries.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace norwen::shell {
namespace {

using nlohmann::json;

// A missing monitor becomes JSON null, so callers can pass on whatever GDK returns without a check
// of their own.
json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // position becomes {"x":0,"y":0} and not an array. A null model must not reach it, as it would
  // be read as a C string.
  return {{"name", model != nullptr ? model : ""},
          {"position", {{"x", area.x}, {"y", area.y}}},
          {"size", {{"width", area.width}, {"height", area.height}}},
          {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

// Null until the window is realized, so callers must check the result before they use it.
GdkWindow* gdk_window_of(const QueriedWindow& w) {
  return gtk_widget_get_window(GTK_WIDGET(w.window));
}

GdkDisplay* display_of(const QueriedWindow& w) {
  return gtk_widget_get_display(GTK_WIDGET(w.window));
}

// What the window manager last said of the window: iconified, above, ...
bool in_state(const QueriedWindow& w, GdkWindowState flag) {
  // Before the window is realized there is no state to read, and every flag counts as not set.
  GdkWindow* gdk = gdk_window_of(w);
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

// Without a frame the page's corner is the window's, inside and out.
json position(const QueriedWindow& w) {
  int x = 0, y = 0;
  gtk_window_get_position(w.window, &x, &y);
  return {{"x", x}, {"y", y}};
}

struct WindowQuery {
  std::string_view name;
  json (*answer)(const QueriedWindow&);
};

// Adding a query takes one entry here. The lambdas capture nothing, so they convert to plain
// function pointers, and the explicit json return type makes them fit the field and lets a bare
// number, string or null be returned.
constexpr WindowQuery kQueries[] = {
    {"innerSize",
     [](const QueriedWindow& w) -> json {
       // The size given to the view, in GTK's logical pixels: at a scale factor of 2, a width of
       // 800 covers 1600 device pixels.
       return {{"width", gtk_widget_get_allocated_width(w.view)},
               {"height", gtk_widget_get_allocated_height(w.view)}};
     }},
    {"outerSize",
     [](const QueriedWindow& w) -> json {
       int width = 0, height = 0;
       gtk_window_get_size(w.window, &width, &height);
       return {{"width", width}, {"height", height}};
     }},
    {"innerPosition", position},
    {"outerPosition", position},
    {"scaleFactor",
     [](const QueriedWindow& w) -> json {
       return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
     }},
    {"title",
     [](const QueriedWindow& w) -> json {
       const char* title = gtk_window_get_title(w.window);
       return title != nullptr ? title : "";
     }},
    {"theme",
     [](const QueriedWindow&) -> json {
       // g_object_get writes a gboolean, which is an int, through this pointer; a C++ bool would
       // be too small to hold it.
       gboolean dark = FALSE;
       g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                    nullptr);
       return dark ? "dark" : "light";
     }},
    {"currentMonitor",
     [](const QueriedWindow& w) -> json {
       GdkWindow* gdk = gdk_window_of(w);
       // Which monitor the window is on can only be asked once it has a GDK window; until then the
       // answer is null.
       if (gdk == nullptr) return nullptr;
       return monitor_json(gdk_display_get_monitor_at_window(display_of(w), gdk));
     }},
    {"primaryMonitor",
     [](const QueriedWindow& w) -> json {
       // A display may have no primary monitor; GDK then returns null and the page gets null.
       return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
     }},
    {"availableMonitors",
     [](const QueriedWindow& w) -> json {
       // Starts as an array so that a display without monitors gives [] and not null.
       json monitors = json::array();
       GdkDisplay* display = display_of(w);
       for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
         monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
       }
       return monitors;
     }},
    {"isVisible",
     [](const QueriedWindow& w) -> json {
       // A gboolean is an int, so without the cast the page would get 1 or 0 in place of true or
       // false. The same holds for the other casts to bool below.
       return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window)));
     }},
    {"isFocused",
     [](const QueriedWindow& w) -> json {
       return static_cast<bool>(gtk_window_is_active(w.window));
     }},
    {"isMinimized",
     [](const QueriedWindow& w) -> json { return in_state(w, GDK_WINDOW_STATE_ICONIFIED); }},
    {"isMaximized",
     [](const QueriedWindow& w) -> json {
       return static_cast<bool>(gtk_window_is_maximized(w.window));
     }},
    {"isFullscreen",
     [](const QueriedWindow& w) -> json { return in_state(w, GDK_WINDOW_STATE_FULLSCREEN); }},
    {"isDecorated",
     [](const QueriedWindow& w) -> json {
       return static_cast<bool>(gtk_window_get_decorated(w.window));
     }},
    {"isResizable",
     [](const QueriedWindow& w) -> json {
       return static_cast<bool>(gtk_window_get_resizable(w.window));
     }},
    // GTK keeps no such property of its own; the configuration decides.
    {"isMaximizable", [](const QueriedWindow& w) -> json { return w.config.maximizable; }},
    {"isMinimizable", [](const QueriedWindow& w) -> json { return w.config.minimizable; }},
    {"isClosable",
     [](const QueriedWindow& w) -> json {
       // Both the configuration and GTK's current setting must allow closing.
       return w.config.closable && gtk_window_get_deletable(w.window);
     }},
    {"isAlwaysOnTop",
     [](const QueriedWindow& w) -> json { return in_state(w, GDK_WINDOW_STATE_ABOVE); }},
};

// Names must match exactly, including case; the pointer returned leads into the static table and
// stays valid.
const WindowQuery* find_query(std::string_view name) {
  const auto found = std::find_if(std::begin(kQueries), std::end(kQueries),
                                  [&](const WindowQuery& q) { return q.name == name; });
  return found != std::end(kQueries) ? found : nullptr;
}

}  // namespace

// Nothing means that the name is unknown. A known query without a value, such as primaryMonitor
// with no primary monitor, returns the text "null" instead, so callers must keep the two apart.
std::optional<std::string> answer_window_query(std::string_view name, const QueriedWindow& window) {
  const WindowQuery* query = find_query(name);
  if (query == nullptr) return std::nullopt;
  // Titles and monitor models come from outside the JSON library and may hold invalid UTF-8;
  // replacing it keeps dump() from throwing.
  return query->answer(window).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Runs no query and needs no window, so the configured names can be checked before one exists.
bool is_window_query(std::string_view name) {
  return find_query(name) != nullptr;
}

}  // namespace norwen::shell
