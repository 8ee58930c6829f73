/// The process entry: the environment every child inherits (TERM, COLORTERM, WSLENV) and
/// the choice between the desktop application and the kubectl-editor hand-off mode (which
/// the kubectl edit module runs). Runs on the main thread before anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::entry {

inline constexpr std::string_view kubectl_edit_flag = "--quelmar-kubectl-edit";
inline constexpr std::string_view terminal_editor_id_prefix = "--quelmar-terminal-editor-id=";
inline constexpr std::string_view wsl_distro_prefix = "--quelmar-wsl-distro=";

/// WSLENV with TERM, COLORTERM and KUBECONFIG appended where no entry names them yet.
/// `current` is the variable's value, or nullopt when unset or not valid UTF-8.
std::string rebuild_wslenv(const std::optional<std::string>& current);

/// Sets TERM, COLORTERM and WSLENV for this process and its children.
void prepare_environment();

bool is_kubectl_edit_invocation(const std::vector<std::string>& args);

}  // namespace quelmar::entry
