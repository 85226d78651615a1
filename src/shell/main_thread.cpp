#include "shell/main_thread.h"

#include <glib.h>

namespace norwen::shell {

void post_to_main(std::function<void()> fn) {
  using Closure = std::function<void()>;
  // Default priority, above redraws, so answers and progress are not held
  // back while the page paints; sources of one priority run in order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Closure*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Closure(std::move(fn)), [](gpointer data) { delete static_cast<Closure*>(data); });
}

}  // namespace norwen::shell
