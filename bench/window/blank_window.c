/* The peer for the window benchmark: a WebKitGTK window of the launcher's
 * size that loads a one-line page, with WebKit's defaults. Prints the
 * CLOCK_MONOTONIC time (seconds) at which the load finished, so the runner
 * can subtract the time it started the process.
 *
 * usage: blank_window [--no-compositing] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("load-finished %ld.%09ld\n", (long)now.tv_sec, now.tv_nsec);
  fflush(stdout);
}

int main(int argc, char** argv) {
  gboolean no_compositing = argc > 1 && strcmp(argv[1], "--no-compositing") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 640);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  if (no_compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><title>blank</title><p>blank</p>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
