/// The kubectl edit hand-off: the record `KubectlEditData` that a waiting editor process
/// writes and the application releases, the private per-user edits directory, and the
/// terminal id rule. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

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

}  // namespace quelmar::editor
