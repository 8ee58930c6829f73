/*
 * Carries out tray, window and quit requests on a shell::App and offers them as dispatcher
 * commands. The command lambdas keep a pointer to the app or a shared copy of the service
 * callbacks, read their arguments first, and turn a failing shell call into an error answer. A
 * quit request counts busy terminals, then exits or opens a dialog whose answer clears the shared
 * flag; a signal skips both the count and the dialog. The flags are process-wide, so what a call
 * does depends on the calls before it.
 */
#include "app/app_commands.hpp"

#include "log/log.hpp"

namespace quelmar::app_commands {

std::atomic<bool> QUIT_CONFIRMATION_OPEN{false};
std::atomic<bool> MAXIMIZED_STATE_RESTORED{false};
std::atomic<bool> QUIT_SIGNAL_RECEIVED{false};

namespace {
constexpr std::string_view log_target = "quelmar_ide_lib";

// Treats an empty string like an absent one, so an empty name never yields a bare "Context: "
// label.
bool present(const std::optional<std::string>& s) {
  return s && !s->empty();
}
}  // namespace

// The ids are what a menu handler receives on a click. `connected` enables just the two info
// entries; show and quit stay usable while disconnected.
std::vector<shell::MenuItem> build_tray_menu(const std::optional<std::string>& context,
                                             const std::optional<std::string>& namespace_name, bool connected) {
  return {
      {"context_info", present(context) ? "Context: " + *context : "No active context", connected, false},
      {"namespace_info", present(namespace_name) ? "Namespace: " + *namespace_name : "No active namespace", connected,
       false},
      {"", "", true, true},
      {"show", "Show window", true, false},
      {"quit", "Quit", true, false},
  };
}

// A namespace without a context is dropped: no context with "kube-system" gives the bare product
// name, while "prod" with "default" gives "Quelmar IDE - prod/default".
std::string tray_tooltip(const std::optional<std::string>& context, const std::optional<std::string>& namespace_name) {
  if (!present(context)) return std::string(product_name);
  if (!present(namespace_name)) return std::string(product_name) + " - " + *context;
  return std::string(product_name) + " - " + *context + "/" + *namespace_name;
}

std::string quit_message(std::size_t busy_terminals) {
  if (busy_terminals == 1) return "A terminal is still running a command. Quitting will end it.";
  return std::to_string(busy_terminals) + " terminals are still running commands. Quitting will end them.";
}

void show_main_window(shell::App& app) {
  (void)app.show_window(main_window_label);
  (void)app.unminimize_window(main_window_label);
  (void)app.focus_window(main_window_label);
}

// Hiding takes the window off the desktop, so it is done when the session bus shows a tray host
// that can bring it back. Otherwise minimizing keeps the window reachable.
void hide_main_window_to_tray(shell::App& app) {
  if (app.session_bus_name_has_owner(status_notifier_watcher, status_notifier_query_limit)) {
    (void)app.hide_window(main_window_label);
  } else {
    (void)app.minimize_window(main_window_label);
  }
}

// An unset callback counts as zero busy terminals, so the application then exits without asking.
void request_quit(shell::App& app, const Services& services) {
  const std::size_t busy = services.busy_terminal_count ? services.busy_terminal_count() : 0;
  if (busy == 0) {
    app.exit(0);
    return;
  }
  // The exchange tests and sets in one step, so a second request made while the dialog is open
  // returns here instead of stacking another.
  if (QUIT_CONFIRMATION_OPEN.exchange(true)) return;
  shell::MessageDialog dialog;
  dialog.kind = shell::DialogKind::warning;
  dialog.title = "Quit " + std::string(product_name) + "?";
  dialog.message = quit_message(busy);
  dialog.ok_label = "Quit";
  dialog.cancel_label = "Cancel";
  // The window is raised first so that a dialog attached to it is not left behind a hidden or
  // minimized parent. Without a window the dialog has no parent.
  if (app.has_window(main_window_label)) {
    show_main_window(app);
    dialog.parent_label = std::string(main_window_label);
  }
  // The callback runs after this function has returned, so it holds a pointer to the app, which
  // must outlive the dialog.
  shell::App* target = &app;
  dialog.on_answer = [target](bool confirmed) {
    // Cleared on both answers; without this, a cancelled quit would block later requests from
    // asking again.
    QUIT_CONFIRMATION_OPEN = false;
    if (confirmed) target->exit(0);
  };
  app.show_message_dialog(std::move(dialog));
}

void quit_on_signal(shell::App& app, std::string_view signal_name) {
  if (QUIT_SIGNAL_RECEIVED.exchange(true)) {
    log::info(log_target, "{} received while quitting; ignored", signal_name);
    return;
  }
  log::info(log_target, "{} received; quitting", signal_name);
  app.exit(0);
}

std::vector<dispatcher::CommandDesc> commands(shell::App& app, const Services& services) {
  using dispatcher::Answer;
  using dispatcher::Invocation;
  shell::App* a = &app;
  // Copied once and shared by the lambdas, so later changes to the caller's `services` object do
  // not reach the commands.
  auto s = std::make_shared<Services>(services);
  return {
      dispatcher::sync_command("tray_set_active_context",
                               [a](const Invocation& inv) -> Answer {
                                 // Two layers are checked: `context` is a Result that fails on a
                                 // badly typed argument, and the value inside it is an optional
                                 // that may be empty.
                                 auto context = dispatcher::optional_arg<std::string>(inv, "contextName");
                                 if (!context) return Answer::error(context.error());
                                 auto ns = dispatcher::optional_arg<std::string>(inv, "namespaceName");
                                 if (!ns) return Answer::error(ns.error());
                                 auto connected = dispatcher::arg<bool>(inv, "connected");
                                 if (!connected) return Answer::error(connected.error());
                                 if (!a->has_tray(tray_id)) {
                                   return Answer::error(QuelmarError::other("Tray icon 'main' not initialized"));
                                 }
                                 // Tooltip and menu are set one after the other; if the menu call
                                 // fails, the new tooltip stays in place.
                                 if (auto r = a->set_tray_tooltip(tray_id, tray_tooltip(*context, *ns)); !r) {
                                   return Answer::error(QuelmarError::other(r.error()));
                                 }
                                 if (auto r = a->set_tray_menu(tray_id, build_tray_menu(*context, *ns, *connected));
                                     !r) {
                                   return Answer::error(QuelmarError::other(r.error()));
                                 }
                                 return Answer::null();
                               }),
      dispatcher::sync_command("main_window_restore_maximized",
                               [a](const Invocation&) -> Answer {
                                 // The flag is set before the attempt, so later calls answer null
                                 // without touching the window, even when the first attempt
                                 // failed.
                                 if (MAXIMIZED_STATE_RESTORED.exchange(true)) return Answer::null();
                                 if (auto r = a->restore_geometry(main_window_label, shell::GeometryPart::maximized);
                                     !r) {
                                   return Answer::error(QuelmarError::other(r.error()));
                                 }
                                 return Answer::null();
                               }),
      dispatcher::sync_command("app_request_quit",
                               [a, s](const Invocation&) -> Answer {
                                 request_quit(*a, *s);
                                 return Answer::null();
                               }),
      dispatcher::sync_command("set_debug_mode",
                               [s](const Invocation& inv) -> Answer {
                                 auto enabled = dispatcher::arg<bool>(inv, "enabled");
                                 if (!enabled) return Answer::error(enabled.error());
                                 // The level changes before the setting is stored, so a storage
                                 // error is reported while the new level stays in force.
                                 log::set_max_level(*enabled ? log::Level::debug : log::Level::info);
                                 log::info(log_target, "Debug mode {}", *enabled ? "enabled" : "disabled");
                                 if (!s->store_debug_mode) return Answer::null();
                                 return dispatcher::answer(s->store_debug_mode(*enabled));
                               }),
      dispatcher::sync_command("get_build_id", [](const Invocation&) { return Answer::null(); }),
  };
}

}  // namespace quelmar::app_commands
