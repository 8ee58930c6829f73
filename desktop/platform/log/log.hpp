/// The logging facade: records carry a target (a module path such as
/// "quelmar_ide_lib::settings" or a library name such as "kube"), a level and a message.
/// A run-time maximum level, per-source caps by target prefix, and sinks with filters
/// (rotating files). Callable from any thread; sinks are set up once at start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quelmar::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
};

using Filter = std::function<bool(const Record&)>;

/// The global maximum: records above it (more verbose) are dropped. Default info.
void set_max_level(Level level);
Level max_level();

/// Caps the level of every target equal to `target` or beginning with `target` + "::".
void set_source_cap(std::string target, Level cap);
void clear_source_caps();

/// A file that rotates at `max_bytes`, keeping `keep` older files beside it, each owner-only;
/// time stamps are local time. The filter sees every record that passes the maximum and the caps.
void add_rotating_file_sink(const std::filesystem::path& file, Filter filter, std::size_t max_bytes, std::size_t keep);
/// A sink for tests: receives the formatted line (without the trailing newline).
void add_callback_sink(Filter filter, std::function<void(const Record&, const std::string& line)> sink);
void flush();
void remove_all_sinks();

/// Whether a record of this target and level would pass the maximum and the caps.
bool enabled(std::string_view target, Level level);

void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void log(std::string_view target, Level level, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(target, level)) return;
  write(target, level, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::trace, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::debug, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::info, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::warn, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  log(target, Level::error, f, std::forward<A>(a)...);
}

std::string_view level_name(Level level);

}  // namespace quelmar::log
