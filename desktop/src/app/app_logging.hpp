/// The application's two log files: "main.log" for the records of its own modules (their
/// targets begin with "quelmar_ide_lib"), "libraries.log" for the warnings and errors of
/// everything else, each rotated at 500,000 bytes with three older files kept, and the caps
/// of the platform layers' sources. Set up once on the main thread before anything logs.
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

}  // namespace quelmar
