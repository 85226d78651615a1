// The page's read-only questions about its window (norwen.window.query): one
// entry for each name in config/permissions.json's windowQueries, answered
// from GTK's own view of the window.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_config.h"

namespace norwen::shell {

// What the queries look at: the window, the view that fills it and the
// window's configuration.
struct QueriedWindow {
  GtkWindow* window;
  GtkWidget* view;
  const WindowConfig& config;
};

// The answer to the query `name` as JSON text, or nothing when no query has
// that name. Main thread.
std::optional<std::string> answer_window_query(std::string_view name, const QueriedWindow& window);

// Whether a query has the name `name`.
bool is_window_query(std::string_view name);

}  // namespace norwen::shell
