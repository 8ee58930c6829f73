/*
 * Opens the application's GTK windows, each showing the embedded page in a WebKit view, and
 * carries the traffic between page and application. Pages load through serve(); their calls arrive
 * as script messages, pass the key and permission checks in page_message() and go on to a plugin
 * handler or the command hook. Replies, events and channel messages queue in the window's Outbox,
 * from which deliver_to_page() sends one batch at a time, each answer starting the next. Other
 * threads reach the main loop through post_to_main(). AppImpl::run() fixes the order of start,
 * loop, shutdown and restart.
 */
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <algorithm>

#include <signal.h>
#include <unistd.h>

#include <array>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/allocator.hpp"
#include "log/log.hpp"
#include "log/timeline.hpp"
#include "shell/bridge.hpp"
#include "shell/detail.hpp"
#include "shell/rendering.hpp"

namespace quelmar::shell {

namespace {
constexpr std::string_view log_target = "shell::window";
constexpr std::string_view scheme = "quelmar";
constexpr auto geometry_save_delay_ms = 500U;
// WebKit measures the web process's memory by reading /proc/self/smaps on the page's main
// thread. With the ~2,800 mappings of a web process that loaded its GL driver, each read
// holds the page for 40-90 ms on a busy machine, and at WebKit's default of every 30 s that
// shows as a stalled frame twice a minute. The thresholds and the limit keep their defaults.
constexpr double memory_poll_interval_s = 600.0;

// The signals that end the application as its own quit does: a logout or a service manager
// (SIGTERM), Ctrl+C in the launching terminal (SIGINT), that terminal going away (SIGHUP).
constexpr std::array<std::pair<int, std::string_view>, 3> quit_signals{
    {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

/// The web context, with the memory measurement above.
WebKitWebContext* new_web_context() {
  // The settings are a construct-only property of the context, so they must be complete before
  // g_object_new runs and cannot be changed on an existing context.
  const std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> memory(
      webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), memory_poll_interval_s);
  return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory.get(), nullptr));
}

// The result matters: GLib would call the function again if it returned G_SOURCE_CONTINUE. The
// function object is not deleted here but in free_posted, which GLib calls once it is done with
// the source.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

std::string json_string(std::string_view s) {
  // Invalid UTF-8 is replaced rather than thrown on, so an error text with stray bytes still
  // becomes a valid JSON string for the page.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool shows_app_origin(WebKitWebView* view) {
  return shell::shows_app_origin(webkit_web_view_get_uri(view));
}

bool is_app_url(std::string_view u) {
  // The character after the origin must be a slash or the end of the text. A longer host name that
  // merely begins with the origin would pass a plain prefix test.
  return u.starts_with(app_origin) && (u.size() == app_origin.size() || u[app_origin.size()] == '/');
}

}  // namespace

namespace {

// The application whose event loop runs; null before and after. Main thread.
detail::AppImpl* g_running_app = nullptr;

gboolean on_quit_signal(gpointer data) {
  // GLib dispatches this from the main loop, not inside the signal handler, so the hook may run
  // ordinary code. Before and after the loop the pointer is null and the signal is swallowed.
  if (g_running_app != nullptr) g_running_app->quit_signal(*static_cast<const std::string_view*>(data));
  return G_SOURCE_CONTINUE;
}

// Once per process. The sources are never removed: GLib keeps its handler while one exists,
// so a signal during the shutdown after the loop, or while the states go, is caught and goes
// nowhere instead of ending the process.
void catch_quit_signals() {
  static bool caught = false;
  if (caught) return;
  caught = true;
  for (const auto& entry : quit_signals) {
    struct sigaction current {};
    // A signal the process inherited as ignored stays ignored. Started under nohup, for example,
    // SIGHUP is ignored and closing the terminal must not end the application.
    if (::sigaction(entry.first, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    // The pointer goes into the constexpr array, which has static storage, so it stays valid for
    // sources that are never removed. The handler only reads through it.
    g_unix_signal_add(entry.first, on_quit_signal, const_cast<std::string_view*>(&entry.second));
  }
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // A caller that already owns the main context gets the function run inside this call; from
  // another thread it is queued for the loop. Code on the main thread must therefore be ready for
  // its effects before post_to_main returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

namespace detail {

namespace {

// Ties a channel to the page that opened it. The page number is fixed at construction, so messages
// sent after the window has loaded another page still carry the old number and the outbox can tell
// them apart.
class PageChannel final : public ChannelSink {
 public:
  PageChannel(Outbox& box, std::uint64_t page, std::uint32_t id) : m_box(box), m_page(page), m_id(id) {}
  bool send(std::string_view json) override { return m_box.channel_message(m_page, m_id, json); }

 private:
  Outbox& m_box;  // lives as long as the window, which lives until the process ends
  std::uint64_t m_page;
  std::uint32_t m_id;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  app->request_close(*w);
  // TRUE stops GTK from destroying the window itself. request_close has either destroyed it
  // already or left it open because the handler refused.
  return TRUE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  // GTK sends this event for moves as well as for size changes. Only a new size is announced to
  // the page, while both lead to a geometry save.
  if (e->width != w->last_width || e->height != w->last_height) {
    w->last_width = e->width;
    w->last_height = e->height;
    app->emit("window://resized", nlohmann::json{{"width", e->width}, {"height", e->height}}.dump());
  }
  app->save_geometry_soon();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const bool was_maximized = w->maximized;
  w->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->iconified = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  // The page follows the maximized state through its resize notifications; a change of the
  // state alone (the size may have been reported before the state) is announced as well.
  if (was_maximized != w->maximized) {
    app->emit("window://resized", nlohmann::json{{"width", w->last_width}, {"height", w->last_height}}.dump());
  }
  app->save_geometry_soon();
  return FALSE;
}

void open_externally(const std::string& uri) {
  // The scope reuses the glob rules of the permission table. Other schemes, such as file:, never
  // reach the desktop's opener.
  const Scope links{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  if (!url_allowed(links, uri)) {
    log::warn(log_target, "Refused to open a link with scheme outside http, https, mailto and tel");
    return;
  }
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    GErrorPtr err(raw);
    log::warn(log_target, "Failed to open a link: {}", err ? err->message : "unknown error");
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);  // never download
      return TRUE;
    }
    return FALSE;
  }
  // FALSE leaves the decision to WebKit's default, which here lets the app's own pages load in the
  // view. Everything else is ignored and, if the user asked for it, handed to the desktop. A
  // request for a new window on an app URL falls through to the ignore as well, and the test
  // before the opener keeps it from being launched outside.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_url(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Links the user followed, also those that asked for a new window, go to the opener.
  if (webkit_navigation_action_is_user_gesture(action) ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    if (!is_app_url(uri)) open_externally(uri);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // Returning no widget refuses the new view, so a page cannot open a second window by script.
  return nullptr;
}
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // TRUE marks the menu as handled, which keeps WebKit from showing its own.
  return TRUE;
}
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  // TRUE suppresses the print dialog.
  return TRUE;
}
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// Declared early because the answer handlers below and the delivery call each other: an answer
// sends the next batch, whose answer comes back to them.
void deliver_to_page(Window& w);

// Travels with a batch through WebKit's asynchronous call and is deleted by the handler that
// receives the answer. The counter is held weakly, so `window` may be used only after
// batch_answered() has confirmed that the window's record still exists.
struct Batch {
  Window* window;
  std::weak_ptr<std::uint64_t> batches;
  std::uint64_t number;
  // A batch sent as a message is kept until the page has answered, so that it can still go
  // as a script should the page's extension not take it.
  Outbox::Batch entries;
};

/// The batch's answer is current: the page is ready for the next one.
bool batch_answered(const Batch& batch) {
  // Each batch and each page load raises the window's counter. If batch 7 is under way when a new
  // page starts, the counter becomes 8 and the late answer to 7 is dropped, leaving the new page's
  // busy flag alone.
  const auto batches = batch.batches.lock();
  return batches && *batches == batch.number;
}

void on_batch_ran(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  // A script that failed counts as answered too. Otherwise one exception in the page would leave
  // the window busy and hold back all later batches.
  const GErrorPtr failed(error);
  if (!batch_answered(*batch)) return;
  batch->window->page_busy = false;
  deliver_to_page(*batch->window);
}

void evaluate_batch(Window& w, const std::string& script) {
  w.page_busy = true;
  // Raising the counter makes this the current batch, so answers to earlier ones no longer count.
  // The braces evaluate left to right, and the new number is stored in the batch.
  auto* batch = new Batch{&w, w.batches, ++*w.batches, {}};
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_batch_ran, batch);
}

void on_batch_message_answered(GObject* view, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
  GError* error = nullptr;
  bool refused = false;
  if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    // A reply with this name comes from an extension that is present but could not pass this batch
    // on. Only this batch is sent again as a script; page_extension stays true, so the next one
    // goes as a message again.
    refused = std::string_view(webkit_user_message_get_name(reply)) == batch_refused_name;
    g_object_unref(reply);
  }
  const GErrorPtr failed(error);
  if (!batch_answered(*batch)) return;
  Window& w = *batch->window;
  if (refused) {
    log::warn(log_target, "The page's extension could not hand a batch over; it goes as a script");
    evaluate_batch(w, Outbox::script(batch->entries));
    return;
  }
  if (failed) {
    // The extension did not take it (gone with its web process, or never there): this batch
    // and the ones after it go as scripts, in the same order.
    log::warn(log_target, "The page's extension did not take a batch ({}); the page gets scripts from now on",
              failed->message);
    w.page_extension = false;
    // page_busy is still true here, so nothing newer can overtake the batch while it is sent
    // again. The answer to the script then restarts normal delivery.
    evaluate_batch(w, Outbox::script(batch->entries));
    return;
  }
  w.page_busy = false;
  deliver_to_page(w);
}

GVariant* byte_array(std::string bytes) {
  // The variant points into the string instead of copying it, so the string moves to the heap and
  // is deleted when the variant drops its data. The variant is returned floating and the tuple
  // that receives it takes ownership.
  auto* owned = new std::string(std::move(bytes));
  return g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
      [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

void send_batch_message(Window& w, Outbox::Batch entries) {
  w.page_busy = true;
  // The parts must be built before the entries move into the Batch below, which keeps them for a
  // possible second try as a script.
  Outbox::Parts parts = Outbox::parts(entries);
  GVariant* children[] = {byte_array(std::move(parts.text)), byte_array(std::move(parts.bytes))};
  WebKitUserMessage* message =
      webkit_user_message_new(std::string(batch_message_name).c_str(), g_variant_new_tuple(children, 2));
  auto* batch = new Batch{&w, w.batches, ++*w.batches, std::move(entries)};
  webkit_web_view_send_message_to_page(w.view, message, nullptr, on_batch_message_answered, batch);
}

/// Main thread: hands the page what is queued, unless its last batch is still running.
void deliver_to_page(Window& w) {
  // Returning while busy loses nothing: the entries stay in the outbox, and the answer to the
  // running batch calls this function again. After a close the view is null and delivery stops for
  // good.
  if (w.page_busy || w.view == nullptr) return;
  Outbox::Batch entries = w.outbox->take();
  if (entries.empty()) return;
  // Counted now because the entries may be moved away below. Text and binary bytes both count
  // towards the threshold for returning memory.
  std::size_t delivered = 0;
  for (const auto& e : entries) delivered += e.text.size() + e.bytes.size();
  if (w.page_extension) {
    send_batch_message(w, std::move(entries));
  } else {
    evaluate_batch(w, Outbox::script(entries));
  }
  // The answer's text and what built it are free now; hand their pages back.
  if (delivered >= allocator::large_answer_bytes) allocator::release_free_memory();
}

gboolean on_view_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  // FALSE leaves messages with other names to other handlers. The ready message switches the
  // window from scripts to extension messages, starting with the next batch taken.
  if (std::string_view(webkit_user_message_get_name(message)) != ready_message_name) return FALSE;
  static_cast<Window*>(data)->page_extension = true;
  return TRUE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The next web process says again whether its extension is there.
  static_cast<Window*>(data)->page_extension = false;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED) {
    log::timeline::mark("page load started");
    // A new page must not wait for answers owed to the old one. The outbox starts a new page, the
    // busy flag is cleared, and the raised counter makes answers still on their way stale.
    w->outbox->begin_page();
    w->page_busy = false;
    ++*w->batches;
    app->page_load_notice(*w, PageLoadPhase::started, uri != nullptr ? uri : "");
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // Static, so the notice appears once per process, however many windows or reloads there are.
    static bool told = false;
    if (!w->page_extension && !told && shell::shows_app_origin(uri)) {
      told = true;
      log::info(log_target, "The app's web process extension has not reported; the page gets its batches as scripts");
    }
    app->page_load_notice(*w, PageLoadPhase::finished, uri != nullptr ? uri : "");
  }
}

// The page's own marks (its clock's origin plus each mark's offset), read a second after the
// page's second frame once the window has been drawn.
constexpr std::string_view page_marks_script = R"(return new Promise((done) => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const second = performance.now();
    setTimeout(() => {
      const at = (t) => performance.timeOrigin + t;
      const out = [[at(second), "page: second frame after the window was drawn"]];
      const nav = performance.getEntriesByType("navigation")[0];
      if (nav) {
        out.push([at(nav.requestStart), "page: document requested"]);
        out.push([at(nav.domInteractive), "page: document parsed"]);
      }
      for (const m of performance.getEntriesByType("mark")) out.push([at(m.startTime), "page: " + m.name]);
      done(JSON.stringify(out));
    }, 1000);
  }));
});)";

void on_page_marks(GObject* view, GAsyncResult* result, gpointer) {
  GError* raw = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw);
  GErrorPtr err(raw);
  // No value means the script failed or the page went away. The marks only feed the timeline, so
  // this and malformed JSON are passed over without a message.
  if (value == nullptr) return;
  GObjectPtr<JSCValue> owned(value);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  try {
    for (const auto& m : nlohmann::json::parse(text.get())) {
      log::timeline::mark_at(m.at(0).get<double>(), m.at(1).get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
  }
}

gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer) {
  log::timeline::mark("window mapped");
  return FALSE;
}

gboolean on_first_draw(GtkWidget* view, cairo_t*, gpointer) {
  if (!gtk_widget_get_mapped(view)) return FALSE;
  // The handler stays connected through draws before the window is mapped and removes itself at
  // the first one after. The null data argument must equal the one given when connecting, or GLib
  // would find no match and the mark would repeat on each draw.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_first_draw), nullptr);
  log::timeline::mark("web view drawn");
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), page_marks_script.data(),
                                                 static_cast<gssize>(page_marks_script.size()), nullptr, nullptr,
                                                 nullptr, nullptr, on_page_marks, nullptr);
  return FALSE;
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only an automation session closes the view (window.close() of a page that was not
  // opened by script does nothing): end the application with it.
  auto* w = static_cast<Window*>(data);
  if (w->window == nullptr) return;
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  app->exit(0);
}

GdkPixbuf* pixbuf_from_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns its pixbuf and goes away at the end of this function, so the caller gets a
  // reference of its own and must release it. Empty or undecodable data gives null, and the window
  // then has no icon set.
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

#ifdef QUELMAR_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  Window* w = app->find("main");
  // The automation session drives the existing main window instead of a fresh view; it gets null
  // once that window is closed.
  return w == nullptr ? nullptr : w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quelmar-ide");
  // Parts that sscanf does not reach keep their zeros: "1.2" is reported as 1.2.0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(app->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}
#endif

}  // namespace

Window* AppImpl::find(std::string_view label) const {
  auto it = m_windows.find(label);
  // A closed window keeps its record with a null `window`, so it has to be treated here as not
  // found. The methods that act by label rely on this before they touch GTK.
  return it == m_windows.end() || it->second->window == nullptr ? nullptr : it->second.get();
}

Status AppImpl::with_window(std::string_view label, void (*fn)(GtkWindow*)) {
  Window* w = find(label);
  if (w == nullptr) return tl::unexpected("window not found: " + std::string(label));
  fn(GTK_WINDOW(w->window));
  return {};
}

Status AppImpl::show_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Status AppImpl::unminimize_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}
Status AppImpl::focus_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_window_present(w); });
}
Status AppImpl::hide_window(std::string_view label) {
  return with_window(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Status AppImpl::minimize_window(std::string_view label) {
  Window* w = find(label);
  if (w == nullptr) return tl::unexpected("window not found: " + std::string(label));
  gtk_window_iconify(GTK_WINDOW(w->window));
  log::debug(log_target, "Window {} minimized", label);
  return {};
}

void AppImpl::on_close_requested(std::string_view label, std::function<bool()> handler) {
  // A later handler replaces the earlier one. An unknown or closed window is skipped without an
  // error.
  if (Window* w = find(label)) w->on_close = std::move(handler);
}

void AppImpl::request_close(Window& w) {
  // A handler that returns true keeps the window open. This is how an application can hide a
  // window instead of closing it.
  if (w.on_close && w.on_close()) return;
  save_geometry_now();
  // The record stays: channels and queued replies may still point at its outbox.
  GtkWidget* window = w.window;
  // The pointers are cleared before the widget is destroyed, so that find() and deliver_to_page()
  // already see the window as gone if the destruction leads back into this class.
  w.window = nullptr;
  w.view = nullptr;
  gtk_widget_destroy(window);
}

void AppImpl::page_load_notice(Window& w, PageLoadPhase phase, std::string_view url) {
  if (m_hooks.page_load) m_hooks.page_load(*this, w.label, phase, url);
}

void AppImpl::save_geometry_soon() {
  // One timer serves a burst of changes. The first change starts it and later ones do not push it
  // back, so while a window is being dragged the file is written about every 500 ms, with the
  // geometry current when the timer fires.
  if (m_geometry_timer != 0 || m_config.window_state_file.empty()) return;
  m_geometry_timer = g_timeout_add(
      geometry_save_delay_ms,
      [](gpointer self) -> gboolean {
        auto* app = static_cast<AppImpl*>(self);
        app->m_geometry_timer = 0;
        app->save_geometry_now();
        return G_SOURCE_REMOVE;
      },
      this);
}

void AppImpl::save_geometry_now() {
  if (m_config.window_state_file.empty()) return;
  for (const auto& [label, w] : m_windows) {
    if (!gtk_widget_get_visible(w->window)) continue;
    auto& entry = m_geometry[label];
    if (!entry.is_object()) entry = nlohmann::json::object();
    entry["maximized"] = w->maximized;
    // A maximized or minimized window updates only the flag. The last normal position and size
    // stay in the entry, so leaving the maximized state after a restart can return to them.
    if (!w->maximized && !w->iconified) {
      int x = 0, y = 0, width = 0, height = 0;
      gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
      gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
      entry["x"] = x;
      entry["y"] = y;
      entry["width"] = width;
      entry["height"] = height;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(m_config.window_state_file.parent_path(), ec);
  // The new content goes to a neighbouring file that is then renamed over the old one, so a crash
  // while writing leaves the previous state readable. The inner scope closes the stream, and so
  // flushes it, before the rename.
  const auto tmp = m_config.window_state_file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << m_geometry.dump(2);
    if (!out) {
      log::warn(log_target, "Failed to save the window geometry");
      return;
    }
  }
  std::filesystem::rename(tmp, m_config.window_state_file, ec);
}

Status AppImpl::restore_geometry(std::string_view label, GeometryPart part) {
  Window* w = find(label);
  if (w == nullptr) return tl::unexpected("window not found: " + std::string(label));
  auto it = m_geometry.find(std::string(label));
  // Nothing saved for this window is a success: on a first start it simply keeps its configured
  // size.
  if (it == m_geometry.end() || !it->is_object()) return {};
  const auto& e = *it;
  try {
    // Size with position and the maximized state are restored by separate calls, so the caller
    // decides when each applies, for example before and after showing the window.
    if (part == GeometryPart::maximized) {
      if (e.value("maximized", false)) gtk_window_maximize(GTK_WINDOW(w->window));
      return {};
    }
    if (e.contains("width") && e.contains("height")) {
      const int width = e.at("width").get<int>(), height = e.at("height").get<int>();
      if (width > 0 && height > 0) gtk_window_resize(GTK_WINDOW(w->window), width, height);
    }
    if (e.contains("x") && e.contains("y")) {
      gtk_window_move(GTK_WINDOW(w->window), e.at("x").get<int>(), e.at("y").get<int>());
    }
  } catch (const nlohmann::json::exception& ex) {
    return tl::unexpected(std::string("the saved window state is damaged: ") + ex.what());
  }
  return {};
}

// Asks the session bus whether someone owns the name and blocks the calling thread while doing so.
// The limit covers the question, not the connection to the bus before it. A missing bus, a timeout
// and a refused call all read as "no owner".
bool AppImpl::session_bus_name_has_owner(std::string_view bus_name, std::chrono::milliseconds limit) {
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!bus) return false;
  raw = nullptr;
  const std::string name(bus_name);
  GVariant* reply =
      g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(limit.count()), nullptr, &raw);
  GErrorPtr call_err(raw);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

void AppImpl::show_message_dialog(MessageDialog d) {
  GtkWindow* parent = nullptr;
  if (d.parent_label) {
    if (Window* w = find(*d.parent_label)) parent = GTK_WINDOW(w->window);
  }
  const GtkMessageType type = d.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                              : d.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                                                            : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (d.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Without a parent there is no window to block, so the dialog stays non-modal.
  if (parent != nullptr) gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* answer = new std::function<void(bool)>(std::move(d.on_answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer data) {
        auto* fn = static_cast<std::function<void(bool)>*>(data);
        // The callback is moved out first because destroying the dialog also disconnects the
        // signal and frees the object that held it. It runs last, when the dialog is gone and the
        // callback may open another. Closing the dialog without a button counts as a refusal.
        auto cb = std::move(*fn);
        *fn = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dlg));
        if (cb) cb(response == GTK_RESPONSE_ACCEPT);
      }),
      answer, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show_all(dialog);
}

void AppImpl::exit(int code) {
  // Posting lets worker threads call this. The geometry is saved while the loop still runs and the
  // windows still exist; run() later returns the code.
  post_to_main([this, code] {
    m_exit_code = code;
    save_geometry_now();
    g_application_quit(G_APPLICATION(m_app.get()));
  });
}

void AppImpl::quit_signal(std::string_view signal_name) {
  if (m_hooks.quit_signal) m_hooks.quit_signal(*this, signal_name);
}

void AppImpl::restart() {
  post_to_main([this] {
    // Only sets the flag and ends the loop. run() performs the restart after the ordinary
    // shutdown, so workers stop and windows go just as they do on an exit.
    m_restart = true;
    save_geometry_now();
    g_application_quit(G_APPLICATION(m_app.get()));
  });
}

void AppImpl::emit(std::string_view event, std::string_view payload_json) {
  // Windows are created before any thread can emit and live until the process ends.
  for (const auto& [label, w] : m_windows) w->outbox->event(event, payload_json);
}

void AppImpl::emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                              std::span<const unsigned char> bytes) {
  for (const auto& [label, w] : m_windows) w->outbox->bytes_event(event, fields_json, key, bytes);
}

std::size_t AppImpl::event_backlog_bytes() const {
  // The largest queue is reported, not the sum: queues of 10 and 300 bytes give 300. A sender that
  // slows down by this value follows the page that is furthest behind.
  std::size_t largest = 0;
  for (const auto& [label, w] : m_windows) largest = std::max(largest, w->outbox->queued_bytes());
  return largest;
}

void AppImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<AppImpl*>(self)->serve(request);
}

void AppImpl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // The origin is checked as well as the path, so a URL under the same scheme with another host
  // gets a 404 even if its path names an embedded file.
  const Asset* asset = (uri != nullptr && is_app_url(uri) && path != nullptr) ? m_config.assets.find(path) : nullptr;
  std::string body;
  guint status = 200;
  std::string type;
  if (asset == nullptr) {
    status = 404;
    body = "Not found";
    type = "text/plain; charset=utf-8";
  } else if (auto plain = decompress(asset->compressed)) {
    body = std::move(*plain);
    type = std::string(mime_type(asset->path));
  } else {
    log::error(log_target, "Embedded file {} is damaged: {}", asset->path, plain.error());
    status = 500;
    body = "Damaged";
    type = "text/plain; charset=utf-8";
  }
  const auto size = static_cast<gint64>(body.size());
  // WebKit reads the stream after this function has returned, so the body moves to the heap and is
  // deleted with the GBytes. The size is taken before the move, which empties `body`.
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  // The response takes ownership of the headers, so they are not released here. The 404 and 500
  // answers carry the same policy and configured headers as a served file.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Setting the headers drops a content type set before, so it goes in here.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", m_config.content_security_policy.c_str());
  for (const auto& [name, value] : m_config.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  if (asset != nullptr && log::timeline::enabled()) log::timeline::mark("served " + std::string(asset->path));
}

void AppImpl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* app = static_cast<AppImpl*>(g_object_get_data(G_OBJECT(w->window), "quelmar-app"));
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are accepted, since the text is parsed as a page call next.
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  app->page_message(*w, text.get());
}

void AppImpl::page_message(Window& w, std::string_view text) {
  // The bridge answers only the app's own pages, and there only the main frame: the one that
  // holds the window's key. A message from any other frame is dropped unanswered.
  if (!shows_app_origin(w.view)) return;
  auto call = parse_page_call(text, w.bridge_key);
  if (!call) return;
  Outbox* box = w.outbox.get();
  // The page number is taken when the call arrives. A command may answer long after the window has
  // loaded another page, and its reply then still names the page that asked.
  const std::uint64_t page = box->page();
  const std::uint64_t id = call->id;
  // Holds the outbox by plain pointer and may be called from a worker thread. This works because
  // closing a window keeps its record, and run() clears the records only after the shutdown hook.
  auto respond = [box, page, id](bool ok, std::string_view json) { box->reply(page, id, ok, json); };

  const std::string command(call->command);
  // The origin was checked at the top, hence the fixed true. A refusal still gets an answer, so
  // the page's call ends with an error instead of waiting forever.
  auto scope = m_config.acl.check(command, w.label, true);
  if (!scope) {
    respond(false, json_string(scope.error()));
    return;
  }
  if (command.starts_with("plugin:")) {
    nlohmann::json args;
    try {
      // Only plugin calls are parsed here. Other commands receive their arguments as raw text and
      // parse them themselves.
      args = nlohmann::json::parse(call->args_json);
    } catch (const nlohmann::json::exception&) {
      respond(false, json_string("invalid args for command `" + command + "`"));
      return;
    }
    handle_plugin_call(*this, w, command, args, *scope, respond);
    return;
  }
  Call c;
  c.command = command;
  c.args_json = std::string(call->args_json);
  c.window_label = w.label;
  c.respond = respond;
  c.channel = [box, page](std::uint32_t channel) -> std::shared_ptr<ChannelSink> {
    return std::make_shared<PageChannel>(*box, page, channel);
  };
  // A false result means that no handler knew the command, and the error is sent from here. A hook
  // that answers the call itself must therefore return true, or the page would be answered twice.
  if (!m_hooks.commands || !m_hooks.commands(std::move(c))) {
    respond(false, json_string("Command " + command + " not found"));
  }
}

void AppImpl::create_window(const WindowConfig& wc) {
  auto w = std::make_unique<Window>();
  w->label = wc.label;
  Window* raw = w.get();
  // The outbox signals new entries on whichever thread queued them, and the delivery is posted to
  // the main thread. `raw` stays valid when the unique_ptr later moves into m_windows, because the
  // Window itself does not move.
  w->outbox = std::make_unique<Outbox>([raw] { post_to_main([raw] { deliver_to_page(*raw); }); });

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string origin_pattern = std::string(app_origin) + "/*";
  const gchar* allow_list[] = {origin_pattern.c_str(), nullptr};
  if (auto key = new_bridge_key()) {
    w->bridge_key = std::move(*key);
  } else {
    // Without a key nothing the page posts is taken: the window shows, its page gets no answers.
    log::error(log_target, "The window {} gets no IPC bridge: {}", wc.label, key.error());
  }
  if (auto source = bridge_script(m_config.bridge_script, w->bridge_key)) {
    // The script runs before the page's own scripts, in the top frame alone, and only on pages
    // that match the app's origin. Other frames therefore never receive the key it carries.
    WebKitUserScript* script = webkit_user_script_new(source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  } else {
    log::error(log_target, "The window {} gets no IPC bridge: {}", wc.label, source.error());
  }
  const std::string signal = "script-message-received::" + std::string(message_handler_name);
  // Connected before the handler is registered, so that no early message from the page is missed.
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(on_script_message), raw);
  webkit_user_content_manager_register_script_message_handler(ucm, std::string(message_handler_name).c_str());

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-developer-extras", FALSE, "enable-javascript", wc.javascript ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", FALSE, "enable-caret-browsing", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (m_software_gl) {
    // WebGL would still run, on llvmpipe: its contexts keep tens of megabytes and a thread per
    // core after the canvas is gone, and the terminal draws no slower without it.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", ucm, "settings",
                              settings, "is-controlled-by-automation", m_automation ? TRUE : FALSE, nullptr));
  // The view holds its own references to the content manager and the settings, so the ones from
  // their creation can go.
  g_object_unref(ucm);
  g_object_unref(settings);
  w->view = WEBKIT_WEB_VIEW(view_widget);
  log::timeline::mark("web view created");
  // Colour bytes from 0 to 255 become the fractions GDK expects: 51 becomes 0.2 and 255 becomes
  // 1.0.
  const GdkRGBA bg{wc.background[0] / 255.0, wc.background[1] / 255.0, wc.background[2] / 255.0,
                   wc.background[3] / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);

  g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view_widget, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view_widget, "context-menu", G_CALLBACK(on_context_menu), raw);
  g_signal_connect(view_widget, "print", G_CALLBACK(on_print), raw);
  g_signal_connect(view_widget, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view_widget, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(view_widget, "user-message-received", G_CALLBACK(on_view_message), raw);
  g_signal_connect(view_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  GtkWidget* window = gtk_application_window_new(m_app.get());
  w->window = window;
  // The signal handlers receive only the Window and find the application through this entry, so it
  // must be set before the window's signals are connected and before the page starts to load.
  g_object_set_data(G_OBJECT(window), "quelmar-app", this);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations ? TRUE : FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), wc.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), wc.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), wc.focus ? TRUE : FALSE);
  if (GdkPixbuf* icon = pixbuf_from_png(m_config.icon_png)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  // The view is shown inside a window that may still be hidden, so showing the window later is
  // enough to make both visible.
  gtk_widget_show(view_widget);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), raw);
  if (log::timeline::enabled()) {
    g_signal_connect(window, "map-event", G_CALLBACK(on_first_map), nullptr);
    // Connected to run after the view's own draw handler, so the mark falls after the drawing and
    // not before it.
    g_signal_connect_after(view_widget, "draw", G_CALLBACK(on_first_draw), nullptr);
  }
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  // Labels must differ, as emplace does not replace an existing record. The load starts only after
  // this, when the record can be found by label and the handlers are in place.
  m_windows.emplace(wc.label, std::move(w));
  const std::string url = std::string(app_origin) + "/" + wc.url;
  webkit_web_view_load_uri(raw->view, url.c_str());
  log::timeline::mark("page load requested");
  if (wc.visible) gtk_widget_show(window);
}

void AppImpl::on_activate(GtkApplication*, gpointer self) {
  static_cast<AppImpl*>(self)->activate();
}

void AppImpl::activate() {
  // GApplication activates the running instance again when the program is launched a second time.
  // Windows and context must be built only once, so later activations just go to the hook.
  if (m_started) {
    if (m_hooks.second_instance) m_hooks.second_instance(*this);
    return;
  }
  m_started = true;
  log::timeline::mark("gtk ready");

  if (!m_config.window_state_file.empty()) {
    std::ifstream in(m_config.window_state_file);
    if (in) {
      try {
        auto parsed = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        // Anything but an object is dropped, because the geometry methods look entries up by
        // window label.
        if (parsed.is_object()) m_geometry = std::move(parsed);
      } catch (const nlohmann::json::exception&) {
        log::warn(log_target, "The saved window state is damaged; starting without it");
      }
    }
  }

  m_context_owner.reset(new_web_context());
  m_context = m_context_owner.get();
  log::timeline::mark("web context created");
#ifdef QUELMAR_AUTOMATION
  const char* automation = std::getenv("QUELMAR_AUTOMATION");
  // Only the exact value "1" turns automation on. It is read before the windows are created, since
  // each view takes the setting at construction.
  m_automation = automation != nullptr && std::string_view(automation) == "1";
  if (m_automation) {
    webkit_web_context_set_automation_allowed(m_context, TRUE);
    g_signal_connect(m_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif
  // The lookup keeps an unset variable (no value) apart from one that is set but empty. The result
  // has to be known before create_window, which reads it for the view's settings.
  m_software_gl = gl_is_software("/dev", [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  });
  if (m_software_gl)
    log::info(log_target, "GL draws in software here; the page is drawn without composited layers or WebGL");
  if (!m_config.web_extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(m_context, m_config.web_extensions_dir.c_str());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(scheme).c_str());
  // The handler must be registered before a window is created, because create_window at once
  // requests a page under this scheme.
  webkit_web_context_register_uri_scheme(m_context, std::string(scheme).c_str(), on_scheme_request, this, nullptr);
  g_signal_connect(m_context, "download-started", G_CALLBACK(on_download), this);

  // The app holds itself while windows are hidden; created windows keep it alive too.
  g_application_hold(G_APPLICATION(m_app.get()));
  for (const auto& wc : m_config.windows) create_window(wc);

  // Runs after the windows exist, so the hook can already find them by label. A failure goes to
  // stderr and the log, sets exit code 1 and ends the loop, after which run() still goes through
  // its normal shutdown.
  if (m_hooks.setup) {
    auto r = m_hooks.setup(*this);
    log::timeline::mark("start-up hook done");
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      log::error(log_target, "Failed to setup app: {}", r.error());
      m_exit_code = 1;
      g_application_quit(G_APPLICATION(m_app.get()));
    }
  }
}

int AppImpl::run() {
  // The command line as this process got it, for a restart.
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments are separated by zero bytes. "a", zero, "b", zero is four bytes long: the first
    // argument ends at 1, the second starts at 2 and ends at 3, and position 4 stops the loop.
    // Empty arguments are kept.
    for (std::size_t pos = 0; pos < all.size();) {
      const auto end = all.find('\0', pos);
      m_argv.push_back(all.substr(pos, end - pos));
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  m_app.reset(gtk_application_new(m_config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(m_app.get(), "activate", G_CALLBACK(on_activate), this);
  if (log::timeline::enabled()) {
    log::timeline::mark("application created");
    g_signal_connect(m_app.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer) {
                       log::timeline::mark("application started (gtk initialised)");
                     }),
                     nullptr);
  }
  // Other arguments belong to this program, not to GApplication (which would refuse files).
  std::string program = m_argv.empty() ? std::string("quelmar-ide") : m_argv.front();
  char* args[] = {program.data(), nullptr};
  // Without a hook the signals keep their default effect and end the process.
  if (m_hooks.quit_signal) catch_quit_signals();
  g_running_app = this;
  const int status = g_application_run(G_APPLICATION(m_app.get()), 1, args);
  g_running_app = nullptr;
  // Worker threads may still emit or answer: stop them before the windows go.
  if (m_hooks.shutdown) m_hooks.shutdown();
  // The timer's callback holds `this`, so it must not outlive the object.
  if (m_geometry_timer != 0) g_source_remove(m_geometry_timer);
  m_trays.clear();
  // The widgets are destroyed while their records still exist, because their signal handlers hold
  // plain pointers to them. Only then are the records, with their outboxes, cleared.
  for (auto& [label, w] : m_windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  m_windows.clear();
  if (m_restart) {
    m_app.reset();  // releases the single-instance name before the new image claims it
    std::vector<char*> args_again;
    // The new argument list points into m_argv, which must stay unchanged until execv. That call
    // returns only on failure, so the lines after it are the error path.
    for (auto& a : m_argv) args_again.push_back(a.data());
    args_again.push_back(nullptr);
    ::execv("/proc/self/exe", args_again.data());
    log::error(log_target, "Restart failed: {}", std::strerror(errno));
    return 1;
  }
  // A process that was never activated, such as a second launch that passed its activation to the
  // running instance, returns GApplication's own status.
  return m_started ? m_exit_code : status;
}

Status AppImpl::create_tray(TraySpec spec) {
  // The check comes before make_tray, so a duplicate id creates nothing and the existing icon
  // stays.
  if (m_trays.contains(spec.id)) return tl::unexpected("tray icon " + spec.id + " exists already");
  // The directory is private to the application's identifier. Without a runtime directory for the
  // user it lies under the temporary directory.
  const char* runtime = g_get_user_runtime_dir();
  const std::string dir = std::string(runtime != nullptr ? runtime : g_get_tmp_dir()) + "/" + m_config.identifier;
  auto tray = make_tray(spec, dir);
  if (!tray) return tl::unexpected(tray.error());
  m_trays.emplace(spec.id, std::unique_ptr<Tray, TrayDeleter>(*tray));
  return {};
}

bool AppImpl::has_tray(std::string_view id) const {
  return m_trays.find(id) != m_trays.end();
}

Status AppImpl::set_tray_tooltip(std::string_view id, std::string tooltip) {
  auto it = m_trays.find(id);
  if (it == m_trays.end()) return tl::unexpected("tray icon not found: " + std::string(id));
  return tray_set_tooltip(*it->second, tooltip);
}

Status AppImpl::set_tray_menu(std::string_view id, std::vector<MenuItem> menu) {
  auto it = m_trays.find(id);
  if (it == m_trays.end()) return tl::unexpected("tray icon not found: " + std::string(id));
  return tray_set_menu(*it->second, menu);
}

std::string AppImpl::tray_tooltip(std::string_view id) const {
  auto it = m_trays.find(id);
  // The qualified name is needed: inside the class, tray_tooltip would find this method instead of
  // the free function. An unknown id gives an empty text, not an error.
  return it == m_trays.end() ? std::string() : detail::tray_tooltip(*it->second);
}

}  // namespace detail

int run(AppConfig config, Hooks hooks) {
  // The application object lives on this stack frame for the whole run, which is why callbacks can
  // hold plain pointers to it.
  detail::AppImpl app(std::move(config), std::move(hooks));
  return app.run();
}

}  // namespace quelmar::shell
