/// A terminal's environment: the terminal type, the helper menu and the built-in kubectl on
/// PATH, KUBE_EDITOR pointing back at this application (or, for WSL shells, at a small
/// hand-off script), and WSLENV for WSL shells. Pure rules apart from the WSL script, which
/// is written owner-only into the edits directory. Runs on the main thread inside pty_spawn.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelmar::pty {

inline constexpr std::string_view log_target = "quelmar_ide_lib::pty";
inline constexpr std::string_view default_term = "xterm-256color";
inline constexpr std::string_view color_term = "truecolor";
inline constexpr std::string_view editor_id_switch = "--quelmar-terminal-editor-id=";
inline constexpr std::string_view editor_distro_switch = "--quelmar-wsl-distro=";
inline constexpr std::string_view editor_mode_switch = "--quelmar-kubectl-edit";
inline constexpr std::string_view quiet_suffix = " >/dev/null 2>&1";
inline constexpr std::string_view skip_editor_warning =
    "Skipping built-in kubectl editor: invalid terminal id or WSL distribution";
inline constexpr std::string_view wsl_helper_warning =
    "Failed to write WSL kubectl-edit helper; falling back to exe launch";

using EnvList = std::vector<std::pair<std::string, std::string>>;

/// The arguments of pty_spawn.
struct SpawnRequest {
  std::string file;
  std::vector<std::string> args;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> terminal_id;
  std::optional<bool> enable_built_in_editor;
  std::optional<bool> use_bundled_kubectl;
  std::optional<std::string> distribution;
};

/// What the composition reads of the application.
struct EnvironmentInputs {
  EnvList inherited;
  std::optional<std::filesystem::path> kvelm_dir;
  /// The built-in kubectl's folder when it exists (whether or not the terminal asked for it).
  std::optional<std::filesystem::path> bundled_kubectl_dir;
  /// The running executable's path; empty when unknown.
  std::string executable;
};

struct ComposedEnvironment {
  EnvList env;
  std::optional<std::filesystem::path> cwd;
  /// KUBE_EDITOR was set: the terminal id goes to the edit watcher.
  bool editor_set = false;
};

/// The directory as a PATH element (an extended-length drive prefix \\?\ dropped).
std::string path_entry(const std::filesystem::path& dir);
/// One bash word: 'it'\''s'.
std::string bash_single_quoted(std::string_view text);
/// The stem of `file` is "wsl" in any case.
bool is_wsl_shell(std::string_view file);
/// The line kubectl runs through $SHELL -c, with the file appended: the quoted executable
/// in its hand-off mode, output discarded.
std::string build_kube_editor_command(std::string_view terminal_id, std::string_view file,
                                      const std::optional<std::string>& distribution, std::string_view executable);
/// The WSL hand-off script; `quoted_dir` is already a bash word.
std::string wsl_editor_script(std::string_view quoted_dir, std::string_view terminal_id, std::string_view distro);

ComposedEnvironment compose_environment(const SpawnRequest& request, const EnvironmentInputs& inputs);

/// This process's environment, in order.
EnvList process_environment();
/// The running executable's path as text (lossy), empty when it cannot be read.
std::string current_executable();

}  // namespace quelmar::pty
