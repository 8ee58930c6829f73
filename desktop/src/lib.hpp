/// The desktop application's builder: process-wide TLS set-up, the two log files, the
/// generated application context (built on its own start-up thread), the webview shell with
/// its window and plugins, the managed state, the hooks and the command dispatcher. `run` is
/// called once from main on the main thread and returns when the app has exited.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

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

/// Builds the desktop application and runs its event loop on the calling (main) thread;
/// returns the process exit code when the application has exited.
int run();

}  // namespace quelmar
