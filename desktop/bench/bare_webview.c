/* The smallest GTK 3 + WebKitGTK 4.1 window: one WebKitWebView with its own web context in a
 * GtkWindow of the app's default size, showing an empty page. The memory benchmark measures it
 * beside quelmar-ide, and with the options below to see what each memory setting is worth.
 * Prints "loaded" on stdout when the page has finished loading, then runs until killed.
 *   bare_webview [--document-viewer] [--no-page-cache] [--memory-limit=MB] [--size=WxH]
 *                [--file-access] [--control] [--no-compositing] [--pty-extension=DIR] [URI]
 * URI defaults to about:blank; --memory-limit sets the web process's memory pressure limit
 * (default thresholds, polled every second). --file-access lets a page from a file: URL load
 * the other files of its folder (a built page's module scripts). --control makes the window
 * scriptable by the process that started it: each line read on stdin runs as script in the
 * page, except "!show" and "!hide", which map and unmap the window (a window covered by another
 * one may be drawn less often); what the page posts to the script message handler "bench" is
 * printed on stdout as "bench: <text>", one line each. --no-compositing sets the hardware
 * acceleration policy to never, as the app does where GL is drawn in software. With
 * QUELMAR_STARTUP_TIMELINE set it writes the moments of its start to standard error as
 * "timeline <wall-clock ms since the epoch> <name>", as quelmar-ide does, for the launch
 * benchmark.
 * --pty-extension=DIR (with --control) loads the web process extension in DIR
 * (bare_pty_extension.c) and gives the page a pseudo-terminal of its own, for the terminal
 * benchmark: the least transport of a terminal's output to a page in another process. The page
 * posts "start <bytes> <cols> <rows>" to the script message handler "pty", and the window runs
 * `head -c <bytes> /dev/urandom | base64` on a pseudo-terminal of that size, reads it on its
 * main loop and sends what it read as one message at a time: what arrives while a message is
 * on its way goes as the next one, once the extension has answered. "pause" and "resume"
 * stop and restart the reading (the page's flow control); at the end of the output the
 * extension gets "pty-end". */
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static GtkWidget* control_window = NULL;
static WebKitWebView* control_view = NULL;

static void on_bench_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  for (char* c = text; *c != '\0'; c++) {
    if (*c == '\n' || *c == '\r') *c = ' ';
  }
  printf("bench: %s\n", text);
  fflush(stdout);
  g_free(text);
}

static gboolean on_control_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)data;
  if (condition & G_IO_IN) {
    char* line = NULL;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, NULL, NULL);
    if (status == G_IO_STATUS_NORMAL && line != NULL) {
      g_strchomp(line);
      if (strcmp(line, "!show") == 0) {
        gtk_widget_show(control_window);
        gtk_window_move(GTK_WINDOW(control_window), 0, 0);
        gtk_window_present(GTK_WINDOW(control_window));
      } else if (strcmp(line, "!hide") == 0) {
        gtk_widget_hide(control_window);
      } else if (line[0] != '\0') {
        webkit_web_view_evaluate_javascript(control_view, line, -1, NULL, NULL, NULL, NULL, NULL);
      }
    }
    g_free(line);
    if (status == G_IO_STATUS_NORMAL || status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  gtk_main_quit();  // stdin closed: the controlling process is done
  return G_SOURCE_REMOVE;
}

/* The page's pseudo-terminal (--pty-extension). */
static struct {
  int master;
  pid_t child;
  guint source;
  GByteArray* pending;
  gboolean in_flight, ended, end_sent;
} pty = {.master = -1};

static void pty_send(void);

static void on_pty_reply(GObject* view, GAsyncResult* result, gpointer data) {
  (void)data;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  if (reply != NULL) g_object_unref(reply);
  pty.in_flight = FALSE;
  pty_send();
}

static void pty_send(void) {
  if (pty.in_flight) return;
  WebKitUserMessage* message = NULL;
  if (pty.pending->len > 0) {
    GBytes* bytes = g_byte_array_free_to_bytes(pty.pending);
    pty.pending = g_byte_array_new();
    message = webkit_user_message_new("pty-bytes", g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    g_bytes_unref(bytes);
  } else if (pty.ended && !pty.end_sent) {
    pty.end_sent = TRUE;
    message = webkit_user_message_new("pty-end", NULL);
  }
  if (message == NULL) return;
  pty.in_flight = TRUE;
  webkit_web_view_send_message_to_page(control_view, message, NULL, on_pty_reply, NULL);
}

static gboolean on_pty_readable(gint fd, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  guint8 buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      g_byte_array_append(pty.pending, buffer, (guint)n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    /* The end of the output: EOF, or EIO once the child has gone. */
    pty.ended = TRUE;
    pty.source = 0;
    close(pty.master);
    pty.master = -1;
    waitpid(pty.child, NULL, 0);
    pty_send();
    return G_SOURCE_REMOVE;
  }
  pty_send();
  return G_SOURCE_CONTINUE;
}

static void pty_watch(gboolean on) {
  if (on && pty.source == 0 && pty.master >= 0)
    pty.source = g_unix_fd_add(pty.master, G_IO_IN | G_IO_HUP | G_IO_ERR, on_pty_readable, NULL);
  if (!on && pty.source != 0) {
    g_source_remove(pty.source);
    pty.source = 0;
  }
}

static void pty_start(unsigned long long bytes, unsigned short cols, unsigned short rows) {
  if (pty.master >= 0 || pty.source != 0) return;
  if (pty.pending == NULL) pty.pending = g_byte_array_new();
  g_byte_array_set_size(pty.pending, 0);
  pty.in_flight = pty.ended = pty.end_sent = FALSE;
  char command[96];
  snprintf(command, sizeof command, "head -c %llu /dev/urandom | base64", bytes);
  struct winsize size = {.ws_row = rows, .ws_col = cols};
  const pid_t child = forkpty(&pty.master, NULL, NULL, &size);
  if (child < 0) {
    perror("bare_webview: forkpty");
    return;
  }
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    _exit(127);
  }
  pty.child = child;
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  pty_watch(TRUE);
}

static void on_pty_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  unsigned long long bytes = 0;
  unsigned cols = 0, rows = 0;
  if (sscanf(text, "start %llu %u %u", &bytes, &cols, &rows) == 3 && cols > 0 && rows > 0 && cols < 65536 &&
      rows < 65536) {
    pty_start(bytes, (unsigned short)cols, (unsigned short)rows);
  } else if (strcmp(text, "pause") == 0) {
    pty_watch(FALSE);
  } else if (strcmp(text, "resume") == 0) {
    pty_watch(TRUE);
  }
  g_free(text);
}

static void mark(const char* name) {
  static int on = -1;
  if (on < 0) {
    const char* v = getenv("QUELMAR_STARTUP_TIMELINE");
    on = v != NULL && *v != '\0' && *v != '0';
  }
  if (!on) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  fprintf(stderr, "timeline %.3f %s\n", (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6, name);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_STARTED) mark("page load started");
  if (event == WEBKIT_LOAD_FINISHED) {
    mark("page loaded");
    printf("loaded\n");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  mark("main entered");
  gtk_init(&argc, &argv);
  mark("gtk ready");
  const char* uri = "about:blank";
  gboolean document_viewer = FALSE, page_cache = TRUE, file_access = FALSE, control = FALSE, compositing = TRUE;
  const char* pty_extension = NULL;
  unsigned memory_limit_mb = 0;
  int width = 800, height = 600;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--document-viewer") == 0) {
      document_viewer = TRUE;
    } else if (strcmp(argv[i], "--no-page-cache") == 0) {
      page_cache = FALSE;
    } else if (strncmp(argv[i], "--memory-limit=", 15) == 0) {
      memory_limit_mb = (unsigned)strtoul(argv[i] + 15, NULL, 10);
    } else if (strncmp(argv[i], "--size=", 7) == 0) {
      if (sscanf(argv[i] + 7, "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        fprintf(stderr, "bare_webview: --size wants WIDTHxHEIGHT\n");
        return 2;
      }
    } else if (strcmp(argv[i], "--file-access") == 0) {
      file_access = TRUE;
    } else if (strcmp(argv[i], "--control") == 0) {
      control = TRUE;
    } else if (strcmp(argv[i], "--no-compositing") == 0) {
      compositing = FALSE;
    } else if (strncmp(argv[i], "--pty-extension=", 16) == 0) {
      pty_extension = argv[i] + 16;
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
  mark("web context created");
  if (document_viewer) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (pty_extension != NULL) webkit_web_context_set_web_extensions_directory(context, pty_extension);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (control) {
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_bench_message), NULL);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    if (pty_extension != NULL) {
      g_signal_connect(content, "script-message-received::pty", G_CALLBACK(on_pty_message), NULL);
      webkit_user_content_manager_register_script_message_handler(content, "pty");
    }
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  g_object_unref(content);
  g_object_unref(context);
  mark("web view created");
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_page_cache(settings, page_cache);
  if (file_access) webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  if (!compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  mark("page load requested");
  gtk_widget_show_all(window);
  mark("window shown");
  if (control) {
    control_window = window;
    control_view = WEBKIT_WEB_VIEW(view);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_control_input, NULL);
    g_io_channel_unref(input);
  }

  gtk_main();
  return 0;
}
