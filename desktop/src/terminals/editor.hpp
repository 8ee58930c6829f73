/// The kubectl edit hand-off: the record `KubectlEditData` that a waiting editor process
/// writes and the application releases, the private per-user edits directory, the
/// terminal id rule, and the hand-off mode of the executable itself, which announces the
/// file kubectl wants edited and waits until the running application releases it. The
/// record functions are pure (any thread); the hand-off mode is single-threaded and silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"

namespace quelmar::editor {

struct KubectlEditData {
  std::string path;
  std::uint32_t pid = 0;
  bool ready_to_exit = false;
  std::string terminal_id;
  std::optional<std::string> wsl_distro;

  friend bool operator==(const KubectlEditData&, const KubectlEditData&) = default;
};

/// Compact JSON, keys path, pid, readyToExit, terminalId[, wslDistro]; wslDistro left out
/// when absent.
std::string write_kubectl_edit_data(const KubectlEditData& data);

/// One whole JSON text; fails with the JSON reader's message.
Result<KubectlEditData> read_kubectl_edit_data(std::string_view text);

inline constexpr std::string_view kubectl_edits_dir_prefix = "quelmar-kubectl-edits";

/// $TMPDIR (else /tmp) joined with "quelmar-kubectl-edits-<euid>". Creates nothing.
std::filesystem::path get_kubectl_edits_dir();

/// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_edit_terminal_id(std::string_view id);

/// The record file of a terminal: <edits dir>/<id>.json. Only for ids that passed the rule.
std::filesystem::path get_kubectl_edit_tmp_path(std::string_view terminal_id);

/// The WSL hand-off script of a terminal: <edits dir>/edit-helper-<id>.sh. Only for ids that
/// passed the rule.
std::filesystem::path get_kubectl_edit_helper_path(std::string_view terminal_id);

inline constexpr auto handoff_poll_interval = std::chrono::milliseconds{100};
inline constexpr auto handoff_time_limit = std::chrono::seconds{1800};
inline constexpr int handoff_max_failed_reads = 5;

struct HandoffTiming {
  std::chrono::milliseconds poll_interval = handoff_poll_interval;
  std::chrono::milliseconds time_limit = handoff_time_limit;
};

/// Runs the hand-off mode (the process's arguments) to its end and returns the exit code
/// (0 released, 1 failed).
int run_kubectl_edit_handoff(const std::vector<std::string>& args, HandoffTiming timing = {});

}  // namespace quelmar::editor
