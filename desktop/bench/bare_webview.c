/* The smallest GTK 3 + WebKitGTK 4.1 window: one WebKitWebView with its own web context in a
 * GtkWindow of the app's default size, showing an empty page. The memory benchmark measures it
 * beside quelmar-ide, and with the options below to see what each memory setting is worth.
 * Prints "loaded" on stdout when the page has finished loading, then runs until killed.
 *   bare_webview [--document-viewer] [--no-page-cache] [--memory-limit=MB] [URI]
 * URI defaults to about:blank; --memory-limit sets the web process's memory pressure limit
 * (default thresholds, polled every second). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("loaded\n");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* uri = "about:blank";
  gboolean document_viewer = FALSE, page_cache = TRUE;
  unsigned memory_limit_mb = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--document-viewer") == 0) {
      document_viewer = TRUE;
    } else if (strcmp(argv[i], "--no-page-cache") == 0) {
      page_cache = FALSE;
    } else if (strncmp(argv[i], "--memory-limit=", 15) == 0) {
      memory_limit_mb = (unsigned)strtoul(argv[i] + 15, NULL, 10);
    } else {
      uri = argv[i];
    }
  }

  WebKitMemoryPressureSettings* pressure = NULL;
  if (memory_limit_mb > 0) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, memory_limit_mb);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 1.0);
  }
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, NULL));
  if (pressure != NULL) webkit_memory_pressure_settings_free(pressure);
  if (document_viewer) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_object_unref(context);
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), page_cache);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
