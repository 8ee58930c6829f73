/*
 * Brings the application up and takes it down again. Logging starts first, then the application
 * context is built on a thread with a large stack, and the shell runs the event loop through a set
 * of hooks. The setup hook attaches the event handle, registers the commands and creates the
 * dispatcher; from then on page calls go through the dispatcher to the async runtime, and events
 * come back through the handle. Shutdown runs against that flow: commands are refused, events cut
 * off, subsystems stopped, and the runtime last. Builds without QUELMAR_GUI stop after building
 * the context and return 2.
 */
#include "app/lib.hpp"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "app/app_context.hpp"
#include "app/app_dirs.hpp"
#include "log/log.hpp"
#include "log/timeline.hpp"
#include "runtime/runtime.hpp"

#include "app/app_commands.hpp"

#ifdef QUELMAR_GUI
#include <shared_mutex>

#include "shell/app.hpp"
#endif

namespace quelmar {
namespace {

constexpr std::string_view log_target = "quelmar_ide_lib";
constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;
// The answer to a call that reaches the bridge while the application shuts down.
constexpr std::string_view quitting_message = "The application is quitting";

// The application context is built on a thread of its own with an 8 MiB stack, as the
// configuration parsers may recurse deeply; `run` waits for it.
app_context::AppContext build_context_on_startup_thread() {
  struct Job {
    // Lives on the caller's stack and is written by the start-up thread, which is sound because
    // the caller joins before reading it. An empty value means that the thread stored nothing.
    std::optional<Result<app_context::AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, startup_stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result = app_context::build();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread functions return the error number instead of setting errno, so rc itself goes to
  // strerror.
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "The generated application context failed during its creation: %s\n",
                 job.result ? job.result->error().message().c_str() : "no result");
    std::exit(101);
  }
  return std::move(**job.result);
}

#ifdef QUELMAR_GUI

// The channel a page passed, as commands see it.
class PageChannel final : public dispatcher::Channel {
 public:
  explicit PageChannel(std::shared_ptr<shell::ChannelSink> sink) : m_sink(std::move(sink)) {}
  bool send(const nlohmann::json& message) override { return m_sink->send(json::dump_compact(message)); }
  bool send_json(std::string message_json) override { return m_sink->send(message_json); }

 private:
  // Shared ownership lets a command keep sending through the channel after the call that brought
  // it has been answered.
  std::shared_ptr<shell::ChannelSink> m_sink;
};

// One call's origin; kept alive until the call has answered.
class CallSite final : public dispatcher::InvocationSite {
 public:
  explicit CallSite(std::function<std::shared_ptr<shell::ChannelSink>(std::uint32_t)> channel)
      : m_channel(std::move(channel)) {}
  // Makes a new wrapper on each request, so asking twice for one id gives two Channel objects.
  std::shared_ptr<dispatcher::Channel> channel(std::uint32_t id) override {
    return std::make_shared<PageChannel>(m_channel(id));
  }

 private:
  std::function<std::shared_ptr<shell::ChannelSink>(std::uint32_t)> m_channel;
};

// The page side of every event. Detached once the application quits: an emit in flight is
// waited for, later ones go nowhere, so no thread reaches the shell while it goes.
class ShellHandle final : public dispatcher::AppHandle {
 public:
  void attach(shell::App* app) {
    std::unique_lock g(m_lock);
    // Detaching is final: an attach that comes later leaves the pointer null.
    if (!m_detached) m_app = app;
  }
  void detach() {
    // Emitters hold the lock shared for the whole call into the shell, so taking it exclusively
    // waits for them to finish. After this returns, no emit can still be using the shell.
    std::unique_lock g(m_lock);
    m_app = nullptr;
    m_detached = true;
  }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::shared_lock g(m_lock);
    if (m_app != nullptr) m_app->emit(event, json::dump_compact(payload));
  }
  void emit_json(std::string_view event, std::string payload_json) override {
    std::shared_lock g(m_lock);
    if (m_app != nullptr) m_app->emit(event, payload_json);
  }
  void emit_with_bytes(std::string_view event, std::string_view fields_json, std::string_view key,
                       std::span<const unsigned char> bytes) override {
    std::shared_lock g(m_lock);
    if (m_app != nullptr) m_app->emit_with_bytes(event, fields_json, key, bytes);
  }
  // Reports 0 when no shell is attached, so a producer that waits for the backlog to shrink is not
  // held up during shutdown.
  [[nodiscard]] std::size_t event_backlog_bytes() const override {
    std::shared_lock g(m_lock);
    return m_app != nullptr ? m_app->event_backlog_bytes() : 0;
  }

 private:
  mutable std::shared_mutex m_lock;
  shell::App* m_app = nullptr;
  bool m_detached = false;
};

// Takes the context by mutable reference because the access list is moved out of it; call it once
// per context. The other fields are copied.
shell::AppConfig shell_config(app_context::AppContext& ctx) {
  shell::AppConfig c;
  c.product_name = ctx.product_name;
  c.version = ctx.version;
  c.identifier = ctx.identifier;
  c.windows = ctx.windows;
  c.assets = ctx.assets;
  c.bridge_script = ctx.bridge_script;
  c.content_security_policy = ctx.content_security_policy;
  c.headers = ctx.headers;
  c.acl = std::move(ctx.acl);
  c.icon_png = ctx.default_icon;

  // Publishes a directory under two names, one for the page and one for scope patterns. A
  // directory that cannot be determined is left out without failing the start. weakly_canonical
  // also accepts paths whose last parts do not exist yet, and on an error the path is used as it
  // was given.
  auto add_dir = [&](const char* page_name, const char* scope_name, const Result<std::filesystem::path>& dir) {
    if (!dir) return;
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(*dir, ec);
    const auto& p = ec ? *dir : canonical;
    c.directories[page_name] = p;
    c.scope_variables[scope_name] = p.string();
  };
  add_dir("AppLog", "APPLOG", app_dirs::log_dir());
  add_dir("Resource", "RESOURCE", app_dirs::resource_dir());
  add_dir("AppConfig", "APPCONFIG", app_dirs::config_dir());
  add_dir("AppLocalData", "APPLOCALDATA", app_dirs::local_data_dir());
  // AppData and AppLocalData deliberately resolve to the same local data directory.
  add_dir("AppData", "APPDATA", app_dirs::local_data_dir());
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    add_dir("Home", "HOME", std::filesystem::path(home));
  }
  if (auto dir = app_dirs::config_dir()) c.window_state_file = *dir / "window-state.json";
  if (auto dir = app_dirs::resource_dir()) c.web_extensions_dir = *dir / "web-extensions";
  return c;
}

int run_desktop(app_context::AppContext ctx, Subsystems& subsystems, runtime::Runtime& async_runtime) {
  // The async runtime's workers: every asynchronous command runs here.
  async_runtime.start();

  dispatcher::Registry registry;
  ShellHandle handle;
  // Declared after the registry and the handle it is built with, so it is destroyed before them.
  // While it is null, the commands hook declines calls.
  std::unique_ptr<dispatcher::Dispatcher> dispatch;
  bool quitting = false;
  const std::string version = ctx.version;
  // The handle is passed on before a shell is attached to it; events emitted until the setup hook
  // runs are dropped.
  const startup::Services services = subsystems.services(handle);

  shell::Hooks hooks;
  hooks.setup = [&](shell::App& app) -> shell::Status {
    // Comes first so that events raised during the rest of the setup already reach the shell.
    handle.attach(&app);
    // The dispatcher is created after the last table went in. If a table is rejected, setup ends
    // with that message and no dispatcher exists.
    for (auto& table : command_tables(app, services, subsystems, handle)) {
      if (auto added = registry.add_all(std::move(table)); !added) return tl::unexpected(added.error().message());
    }
    dispatch = std::make_unique<dispatcher::Dispatcher>(registry, handle, async_runtime.context().get_executor());
    return startup::setup(app, services, version);
  };
  hooks.page_load = [&](shell::App&, std::string_view label, shell::PageLoadPhase phase, std::string_view) {
    if (!quitting) startup::page_load(services, label, phase);
  };
  hooks.commands = [&](shell::Call call) -> bool {
    if (!dispatch) return false;
    // Returns true because the call has been dealt with: the page gets an error answer instead of
    // waiting for one that would not come.
    if (quitting) {
      call.respond(false, QuelmarError::other(std::string(quitting_message)).wire_json());
      return true;
    }
    // The dispatcher receives the site by reference, so the answer callback below holds a shared
    // pointer to it. Dropping that capture would let the site die while an asynchronous command
    // still needs its channels.
    auto site = std::make_shared<CallSite>(std::move(call.channel));
    auto respond = std::move(call.respond);
    return dispatch->dispatch(std::move(call.command), call.args_json, *site,
                              [site, respond](dispatcher::Answer a) { respond(a.ok, a.json); });
  };
  hooks.second_instance = [](shell::App& app) {
    // A second launch brings the existing main window forward; without such a window it does
    // nothing.
    if (app.has_window(app_commands::main_window_label)) app_commands::show_main_window(app);
  };
  hooks.quit_signal = [](shell::App& app, std::string_view signal_name) {
    app_commands::quit_on_signal(app, signal_name);
  };
  // The event loop has ended; the windows and their page queues still exist.
  hooks.shutdown = [&] {
    // The order matters. New commands are refused first, then events are cut off, so nothing
    // enters or reaches the page while threads stop. The subsystems go before the runtime because
    // their shutdown still needs its workers.
    quitting = true;
    log::info(log_target, "Quitting");
    handle.detach();
    subsystems.shutdown(async_runtime);
    async_runtime.shutdown();
  };

  const int code = shell::run(shell_config(ctx), std::move(hooks));
  // Also when the shell never ran its hooks (a second launch handed over).
  handle.detach();
  // After a normal exit the shutdown hook has already made these calls, so both shutdowns have to
  // accept being called twice.
  subsystems.shutdown(async_runtime);
  async_runtime.shutdown();
  return code;
}

#endif

}  // namespace

std::vector<std::vector<dispatcher::CommandDesc>> command_tables(shell::App& shell, const startup::Services& services,
                                                                 Subsystems& subsystems, dispatcher::AppHandle& app) {
  std::vector<std::vector<dispatcher::CommandDesc>> tables;
  tables.push_back(app_commands::commands(shell, services.app));
  for (auto& table : subsystems.command_tables(app)) tables.push_back(std::move(table));
  return tables;
}

int run(Subsystems& subsystems, runtime::Runtime& runtime) {
  // OpenSSL 3 keeps one process-wide default provider; loading it up front makes every later
  // TLS context share it.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  if (auto dir = app_dirs::log_dir()) {
    setup_logging(*dir);
  } else {
    // Missing log files do not prevent the start; the reason goes to stderr.
    std::fprintf(stderr, "quelmar-ide: no log directory: %s\n", dir.error().message().c_str());
  }

  log::timeline::mark("logging ready");
  auto ctx = build_context_on_startup_thread();
  log::timeline::mark("application context built");
#ifdef QUELMAR_GUI
  const int code = run_desktop(std::move(ctx), subsystems, runtime);
  // Reached after the subsystems and the runtime have stopped, so their last messages are flushed
  // before the sinks go.
  log::flush();
  log::remove_all_sinks();
  return code;
#else
  (void)ctx;
  (void)subsystems;
  (void)runtime;
  log::info(log_target, "quelmar-ide starting");
  std::fprintf(stderr, "quelmar-ide: this build has no desktop window (QUELMAR_GUI is off)\n");
  log::remove_all_sinks();
  return 2;
#endif
}

}  // namespace quelmar
