/// What the application knows about kubectl itself: the version it is pinned to (compiled
/// in), the built-in kubectl in the resource directory, the tooling status, and the tool
/// actions of kubectl for WSL, of which only removal does anything here. Only the built-in
/// kubectl's version is cached (read once a run);
/// the status and lookups run on any thread, the actions as tasks on the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::tools {

inline constexpr std::string_view log_target = "quelmar_ide_lib::tools";

/// The pin document (pretty-printed JSON, compiled in).
std::string_view pin_document();

/// Where the application looks: the resource directory, the local data directory, and the
/// application's own PATH (what a new terminal's PATH is built on).
struct Places {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> local_data_dir;
  std::optional<std::string> search_path;
};
/// From app_dirs.
Places app_places();

/// `tools` in the resource directory when it holds an executable regular file `kubectl`
/// (links followed).
std::optional<std::filesystem::path> find_bundled_kubectl_dir(const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::filesystem::path> find_bundled_kubectl_dir();
/// What the kubectl in `dir` says its version is (`kubectl version --client`), read once per
/// executable and run; none when it cannot be read or does not answer in time.
std::optional<std::string> bundled_kubectl_version(const std::filesystem::path& dir);
/// The kubectl a new terminal runs before any built-in fallback: the first executable
/// `kubectl` in the menu helper's folder and then in the absolute elements of `search_path`
/// (relative and empty elements depend on the shell's working directory and are skipped).
std::optional<std::filesystem::path> find_path_kubectl(const Places& places);
/// What `<kubectl> version --client` printed, or why it printed nothing: run with an argv
/// vector, a time limit and a cap on its output; its text made safe to show (controls as
/// \xNN or \u{NNNN}, invalid UTF-8 as U+FFFD) and cut to a few lines. Read once per
/// executable (path, size and modification time) and run.
struct ClientVersion {
  std::optional<std::string> text;
  std::optional<std::string> problem;
};
ClientVersion path_kubectl_version(const std::filesystem::path& kubectl);
/// The child's output as one safe, short text.
std::string shown_output(std::string_view raw);
/// `tools` in the local data directory; creates nothing.
std::optional<std::filesystem::path> downloads_root(const Places& places);

/// {version (of the executable, null when unknown), available, absentReason (null when
/// available)}
nlohmann::ordered_json bundled_kubectl(const Places& places);
/// {bundledKubectl, wslKubectl: null, pathKubectl: null or {path, version, versionProblem}}
nlohmann::ordered_json tools_status_for(const Places& places);

enum class ToolErrorKind { unsupported, busy, no_data_dir, remove };
struct ToolError {
  ToolErrorKind kind;
  std::string os_error;  // for remove
};
/// Logs the failure and gives the user's message.
std::string report_failure(std::string_view action, const ToolError& error);
/// {status, error}
nlohmann::ordered_json outcome_for(const Places& places, std::string_view action,
                                   const std::optional<ToolError>& error);

/// Deletes the WSL kubectl's files under `root`.
std::optional<ToolError> remove_from(const std::filesystem::path& root);

/// The tool actions' common body, for any thread.
nlohmann::ordered_json tools_remove(const Places& places);
nlohmann::ordered_json tools_download(const Places& places);

/// tools_get_bundled_kubectl, tools_status, tools_wsl_kubectl_check, tools_download,
/// tools_remove. `places` is read at every call.
std::vector<dispatcher::CommandDesc> commands(std::function<Places()> places = app_places);

}  // namespace quelmar::tools
