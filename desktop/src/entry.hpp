/// The process entry: the environment every child inherits (TERM, COLORTERM, WSLENV) and
/// the kubectl-editor hand-off mode, in which this executable announces the file kubectl
/// wants edited and waits until the running application releases it. Runs on the main
/// thread before anything else; the hand-off mode is single-threaded and silent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::entry {

inline constexpr std::string_view kubectl_edit_flag = "--quelmar-kubectl-edit";
inline constexpr std::string_view terminal_editor_id_prefix = "--quelmar-terminal-editor-id=";
inline constexpr std::string_view wsl_distro_prefix = "--quelmar-wsl-distro=";

inline constexpr auto handoff_poll_interval = std::chrono::milliseconds{100};
inline constexpr auto handoff_time_limit = std::chrono::seconds{1800};
inline constexpr int handoff_max_failed_reads = 5;

/// WSLENV with TERM, COLORTERM and KUBECONFIG appended where no entry names them yet.
/// `current` is the variable's value, or nullopt when unset or not valid UTF-8.
std::string rebuild_wslenv(const std::optional<std::string>& current);

/// Sets TERM, COLORTERM and WSLENV for this process and its children.
void prepare_environment();

bool is_kubectl_edit_invocation(const std::vector<std::string>& args);

struct HandoffTiming {
  std::chrono::milliseconds poll_interval = handoff_poll_interval;
  std::chrono::milliseconds time_limit = handoff_time_limit;
};

/// Runs the hand-off mode to its end and returns the exit code (0 released, 1 failed).
int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing = {});

}  // namespace quelmar::entry
