/// The start-up hook (first log line, trust store, log level from the settings, watchers,
/// tray icon, main window geometry and close handling) and the page-load hook (ending the
/// terminal sessions of a page that reloads). Both run on the main thread; the services
/// they call belong to other modules and are handed in by `run`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_commands.hpp"
#include "app/error.hpp"
#include "shell/app.hpp"

namespace quelmar::startup {

struct Services {
  app_commands::Services app;
  /// Loads the exec credential trust store into the session state.
  std::function<void()> load_exec_credential_trust;
  /// The settings' `debugMode`; an error leaves the level at Info.
  std::function<Result<bool>()> read_debug_mode;
  /// Starts the kubeconfig watcher on the default and the snapshot kubeconfig and registers
  /// its state; an error stops the program.
  std::function<Result<void>()> start_kubeconfig_watcher;
  /// Starts the kubectl-edit watcher (it reports its own failures as an event).
  std::function<void()> start_kubectl_edit_watcher;
  /// Ends every terminal session; returns how many there were.
  std::function<std::size_t()> end_all_terminal_sessions;
};

inline constexpr std::string_view build_profile = "release";

/// The start-up hook; an error makes the shell stop with "Failed to setup app: {}".
shell::Status setup(shell::App& app, const Services& services, std::string_view version);

void page_load(const Services& services, std::string_view label, shell::PageLoadPhase phase);

}  // namespace quelmar::startup
