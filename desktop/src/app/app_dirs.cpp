/*
 * Works out the application's folders from the environment, the password database and the
 * executable's own path. The data, configuration and log folders rest on the XDG lookup, which
 * turns to the home directory only when its variable is unusable, and errors pass up unchanged.
 * Results are not cached, so a changed variable shows at the next call.
 */
#include "app/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quelmar::app_dirs {
namespace {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home);
  // Reached when HOME is unset, empty or relative; the effective user's entry decides then.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir == '/') {
    return std::filesystem::path(pw->pw_dir);
  }
  return fail(QuelmarError::io("Could not find the home directory"));
}

// An XDG base directory: the variable when it holds an absolute path, else HOME/fallback.
Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v != nullptr && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / fallback;
}

}  // namespace

Result<std::filesystem::path> local_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / app_identifier;
}

Result<std::filesystem::path> config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / app_identifier;
}

Result<std::filesystem::path> log_dir() {
  auto data = local_data_dir();
  if (!data) return data;
  return *data / "logs";
}

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(QuelmarError::io("Could not find the executable's folder: " + ec.message()));
  // An executable at /usr/bin/app gives /usr/lib/quelmar-ide. The normalising is purely textual,
  // so the folder need not exist.
  return (exe.parent_path() / ".." / "lib" / "quelmar-ide").lexically_normal();
}

}  // namespace quelmar::app_dirs
