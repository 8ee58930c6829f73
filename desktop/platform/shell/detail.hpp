/// Internals shared by the GTK translation units of the shell: owners for GLib resources and
/// the application object behind `App`. Included only by this folder's .cpp files; main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "json/nlohmann.hpp"
#include "shell/app.hpp"
#include "shell/outbox.hpp"

namespace quelmar::shell::detail {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const noexcept {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK (destroyed with the application)
  WebKitWebView* view = nullptr;
  std::unique_ptr<Outbox> outbox;
  // What the bridge script of this window's main frame starts every message with (bridge.hpp).
  std::string bridge_key;
  // One drained batch at a time is in the page's hands, until its script has run; what comes
  // meanwhile waits in the outbox, so a busy page gets fewer, larger batches. `batches` counts
  // them, so that the completion of a batch the previous page never ran changes nothing; a
  // completion holds it weakly, so one that comes after the record is gone touches nothing.
  bool page_busy = false;
  std::shared_ptr<std::uint64_t> batches = std::make_shared<std::uint64_t>(0);
  // Set once the app's extension in the web process has said it is there: batches then go to
  // it as messages (their bytes as they are), not as scripts.
  bool page_extension = false;
  std::function<bool()> on_close;
  bool maximized = false;
  bool iconified = false;
  int last_width = 0;
  int last_height = 0;
};

struct Tray;  // tray.cpp

/// Loads the tray library and builds an icon; the error names what failed.
tl::expected<Tray*, std::string> make_tray(const TraySpec& spec, const std::string& icon_dir);
Status tray_set_menu(Tray& tray, const std::vector<MenuItem>& menu);
Status tray_set_tooltip(Tray& tray, const std::string& tooltip);
std::string tray_tooltip(const Tray& tray);
void destroy_tray(Tray* tray);
struct TrayDeleter {
  void operator()(Tray* t) const noexcept { destroy_tray(t); }
};

class AppImpl;

/// A plugin operation ("plugin:<plugin>|<op>") from `window`; `scope` is its effective scope.
/// Answers through `respond` (main thread).
void handle_plugin_call(AppImpl& app, Window& window, std::string_view key, const nlohmann::json& args,
                        const Scope& scope, const std::function<void(bool, std::string_view)>& respond);

class AppImpl final : public App {
 public:
  AppImpl(AppConfig config, Hooks hooks) : m_config(std::move(config)), m_hooks(std::move(hooks)) {}

  const AppConfig& config() const override { return m_config; }
  bool has_window(std::string_view label) const override { return find(label) != nullptr; }
  Status show_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status minimize_window(std::string_view label) override;
  void on_close_requested(std::string_view label, std::function<bool()> handler) override;
  Status restore_geometry(std::string_view label, GeometryPart part) override;
  Status create_tray(TraySpec spec) override;
  bool has_tray(std::string_view id) const override;
  Status set_tray_tooltip(std::string_view id, std::string tooltip) override;
  Status set_tray_menu(std::string_view id, std::vector<MenuItem> menu) override;
  std::string tray_tooltip(std::string_view id) const override;
  void show_message_dialog(MessageDialog dialog) override;
  bool session_bus_name_has_owner(std::string_view bus_name, std::chrono::milliseconds limit) override;
  void exit(int code) override;
  /// Ends the event loop and starts the program again in place of this process.
  void restart();
  void emit(std::string_view event, std::string_view payload_json) override;
  void emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                       std::span<const unsigned char> bytes) override;
  [[nodiscard]] std::size_t event_backlog_bytes() const override;

  int run();
  /// A quit signal reached the event loop.
  void quit_signal(std::string_view signal_name);

  Window* find(std::string_view label) const;
  /// A close request from the window manager or the page.
  void request_close(Window& w);
  void page_load_notice(Window& w, PageLoadPhase phase, std::string_view url);
  void save_geometry_soon();
  void save_geometry_now();

  GtkApplication* gtk_app() const { return m_app.get(); }
  bool automation() const { return m_automation; }

 private:
  static void on_activate(GtkApplication* app, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer window);

  void activate();
  void create_window(const WindowConfig& wc);
  void serve(WebKitURISchemeRequest* request);
  void page_message(Window& w, std::string_view text);
  Status with_window(std::string_view label, void (*fn)(GtkWindow*));

  AppConfig m_config;
  Hooks m_hooks;
  GObjectPtr<GtkApplication> m_app;
  WebKitWebContext* m_context = nullptr;  // owned by m_context_owner
  GObjectPtr<WebKitWebContext> m_context_owner;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
  std::map<std::string, std::unique_ptr<Tray, TrayDeleter>, std::less<>> m_trays;
  nlohmann::json m_geometry = nlohmann::json::object();
  guint m_geometry_timer = 0;
  bool m_started = false;
  bool m_automation = false;
  bool m_software_gl = false;  // composited layers are turned off (see rendering.hpp)
  int m_exit_code = 0;
  bool m_restart = false;
  std::vector<std::string> m_argv;

  friend void handle_plugin_call(AppImpl&, Window&, std::string_view, const nlohmann::json&, const Scope&,
                                 const std::function<void(bool, std::string_view)>&);
};

}  // namespace quelmar::shell::detail
