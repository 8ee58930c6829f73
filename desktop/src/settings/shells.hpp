/// Detection of the shells installed on this machine (PowerShell, Bash, Zsh, Fish): `which`
/// for the program and "--version" for its version, each child with standard input from
/// /dev/null and a time limit, and the four shell commands. The ShellProfile record is the
/// settings module's. Blocking children run on this module's own small thread pool, never
/// on the async runtime's workers; detection keeps no state between calls.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace quelmar::settings {

/// How long `which` or a version query may run before it is killed and counts as failed.
inline constexpr std::chrono::milliseconds shell_query_limit = std::chrono::seconds{5};

/// The first name that `which` finds (its trimmed output, an existing path), or none. A
/// lookup that fails, exits non-zero or overruns counts as not found.
std::optional<std::string> find_shell_path(std::span<const std::string_view> program_names,
                                           std::chrono::milliseconds limit = shell_query_limit);

/// The version the program prints on its first line of standard output; empty when it
/// cannot run, exits non-zero, or overruns.
std::string get_shell_version(const std::string& path, std::span<const std::string> arguments,
                              std::chrono::milliseconds limit = shell_query_limit);

/// The first dotted number of a line (such as 5.2.21), else the trimmed line itself.
std::string version_from_line(std::string_view line);

/// PowerShell, Bash, Zsh and Fish as found, each with a new id, duplicates (same path or
/// distribution, whatever the letter case) dropped.
std::vector<ShellProfile> settings_get_available_shells();

/// settings_get_wsl_distributions, settings_get_shell_path, settings_get_available_shells,
/// settings_get_default_shell.
std::vector<dispatcher::CommandDesc> shell_commands();

}  // namespace quelmar::settings
