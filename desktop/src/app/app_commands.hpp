/// The application's own window, tray and quit behaviour and its five commands
/// (`tray_set_active_context`, `main_window_restore_maximized`, `app_request_quit`,
/// `set_debug_mode`, `get_build_id`). Works through the shell's `App` interface, so it runs
/// headless under a fake in tests. Main thread, except the two atomic flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "shell/app.hpp"

namespace quelmar::app_commands {

inline constexpr std::string_view product_name = "Quelmar IDE";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view status_notifier_watcher = "org.kde.StatusNotifierWatcher";
inline constexpr auto status_notifier_query_limit = std::chrono::milliseconds{500};

/// A quit confirmation dialog is showing.
extern std::atomic<bool> QUIT_CONFIRMATION_OPEN;
/// `main_window_restore_maximized` has been asked once in this process.
extern std::atomic<bool> MAXIMIZED_STATE_RESTORED;
/// A quit signal has ended the application.
extern std::atomic<bool> QUIT_SIGNAL_RECEIVED;

/// What these commands need of subsystems that are wired in by `run`.
struct Services {
  /// Terminals whose foreground job is not their shell (terminal sessions).
  std::function<std::size_t()> busy_terminal_count;
  /// Reads the settings and stores them with `debugMode` = the argument (settings store).
  std::function<Result<void>(bool)> store_debug_mode;
};

std::vector<shell::MenuItem> build_tray_menu(const std::optional<std::string>& context,
                                             const std::optional<std::string>& namespace_name, bool connected);
std::string tray_tooltip(const std::optional<std::string>& context, const std::optional<std::string>& namespace_name);
/// "A terminal is still running a command. Quitting will end it." and the plural form.
std::string quit_message(std::size_t busy_terminals);

/// Shows, un-minimizes and focuses the main window, ignoring failures.
void show_main_window(shell::App& app);
/// Hides the main window when a status-notifier host runs, else minimizes it.
void hide_main_window_to_tray(shell::App& app);
void request_quit(shell::App& app, const Services& services);
/// SIGTERM, SIGINT or SIGHUP: exits with code 0 through the same orderly shutdown as a quit,
/// without asking, also while the quit confirmation is open (a session or service manager
/// cannot answer it; the busy terminals are ended in order). Later signals change nothing.
void quit_on_signal(shell::App& app, std::string_view signal_name);

/// The command table of this module, bound to `app`.
std::vector<dispatcher::CommandDesc> commands(shell::App& app, const Services& services);

}  // namespace quelmar::app_commands
