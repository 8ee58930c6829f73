/*
 * Runs the start-up sequence against a set of callbacks and a shell handle, and later reacts to
 * page loads of the main window. The order matters: the log level is settled before the watchers
 * start, and the tray exists before the close handler that hides the window into it. An empty
 * callback skips its step. The tray and close handlers are called after setup has returned and
 * keep a plain pointer to the shell, so the shell has to outlive them.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "log/log.hpp"

namespace quelmar::startup {
namespace {
constexpr std::string_view log_target = "quelmar_ide_lib";
}

shell::Status setup(shell::App& app, const Services& services, std::string_view version) {
  log::info(log_target, "Quelmar v{} starting ({})", version, build_profile);

  if (services.load_exec_credential_trust) services.load_exec_credential_trust();

  bool debug = false;
  if (services.read_debug_mode) {
    if (auto d = services.read_debug_mode()) debug = *d;
  }
  log::set_max_level(debug ? log::Level::debug : log::Level::info);

  if (services.start_kubeconfig_watcher) {
    if (auto r = services.start_kubeconfig_watcher(); !r) {
      std::fprintf(stderr, "Failed to start kubeconfig watcher: %s\n", r.error().message().c_str());
      log::error(log_target, "Failed to start kubeconfig watcher: {}", r.error().message());
      // std::exit does not unwind this stack, so the message is flushed by hand before the process
      // ends with status 101.
      log::flush();
      std::exit(101);
    }
    log::info(log_target, "Kubeconfig watcher started");
  }

  if (services.start_kubectl_edit_watcher) {
    services.start_kubectl_edit_watcher();
    log::info(log_target, "Kubectl-edit watcher started");
  }

  shell::TraySpec tray;
  tray.id = std::string(app_commands::tray_id);
  tray.icon_png = app.config().icon_png;
  if (tray.icon_png.empty()) return tl::unexpected(std::string("a default window icon must be configured"));
  tray.tooltip = std::string(app_commands::product_name);
  tray.menu = app_commands::build_tray_menu(std::nullopt, std::nullopt, false);
  tray.menu_on_left_click = false;
  shell::App* a = &app;
  // Copied, because the quit handler runs long after this call and must not depend on the caller's
  // reference.
  auto quit_services = services.app;
  tray.on_menu = [a, quit_services](const std::string& id) {
    if (id == "show") {
      if (a->has_window(app_commands::main_window_label)) app_commands::show_main_window(*a);
    } else if (id == "quit") {
      app_commands::request_quit(*a, quit_services);
    }
  };
  tray.on_icon = [a](const shell::TrayEvent& e) {
    // Only the release half of a left click counts; reacting to the press as well would show the
    // window twice per click.
    if (e.kind == shell::TrayEvent::Kind::click && e.button == shell::MouseButton::left && e.released &&
        a->has_window(app_commands::main_window_label)) {
      app_commands::show_main_window(*a);
    }
  };
  if (auto r = app.create_tray(std::move(tray)); !r) return r;
  log::info(log_target, "System tray icon initialized");

  if (app.has_window(app_commands::main_window_label)) {
    // A failed restore is only logged, because the window is usable at its default place.
    if (auto r = app.restore_geometry(app_commands::main_window_label, shell::GeometryPart::size_and_position); !r) {
      log::warn(log_target, "Failed to restore the main window's size and position: {}", r.error());
    }
    app.on_close_requested(app_commands::main_window_label, [a] {
      app_commands::hide_main_window_to_tray(*a);
      return true;
    });
  }
  return {};
}

void page_load(const Services& services, std::string_view label, shell::PageLoadPhase phase) {
  if (label != app_commands::main_window_label || phase != shell::PageLoadPhase::started) return;
  if (!services.end_all_terminal_sessions) return;
  // On a first load there is normally no session to end, so the count is 0 and nothing is logged.
  const std::size_t ended = services.end_all_terminal_sessions();
  if (ended > 0) log::info(log_target, "Page reloaded; ended {} terminal session(s) left by the previous page", ended);
}

}  // namespace quelmar::startup
