/// The desktop application's builder: process-wide TLS set-up, the two log files, the
/// generated application context (built on its own start-up thread), the webview shell with
/// its window and plugins, the async runtime, the hooks and the command dispatcher. The
/// subsystems above the application shell come in through `Subsystems` (main puts them
/// together). `run` is called once from main on the main thread and returns when the app
/// has exited.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "app/startup.hpp"

namespace quelmar {

/// The prefix of every log target of the application's own modules.
inline constexpr std::string_view app_log_target_prefix = "quelmar_ide_lib";
inline constexpr std::size_t log_file_max_bytes = 500000;
inline constexpr std::size_t log_files_kept = 3;

/// Whether a record's target belongs to the application's own modules (a plain byte-wise
/// prefix test, so "quelmar_ide_libx" counts and "quelmar_ide" does not).
bool is_app_log(std::string_view target);

/// Sets up "main.log" (the application's records) and "libraries.log" (warnings and errors
/// of everything else) in `log_dir`, with the per-source caps of the platform layers.
/// Creates the folder when missing.
void setup_logging(const std::filesystem::path& log_dir);

/// What the subsystems above the application shell give the builder: their command tables
/// bound to their states, and what the start-up hook and the application commands call in
/// them. `app` carries their events to the page and outlives them. Main thread.
class Subsystems {
 public:
  virtual ~Subsystems() = default;
  virtual Result<void> register_commands(dispatcher::Registry& registry, dispatcher::AppHandle& app) = 0;
  virtual startup::Services services(dispatcher::AppHandle& app) = 0;
};

/// Builds the desktop application and runs its event loop on the calling (main) thread;
/// returns the process exit code when the application has exited.
int run(Subsystems& subsystems);

}  // namespace quelmar
