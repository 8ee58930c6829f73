/// The desktop side of the terminal menu helper: the panel-state file that the front end
/// writes and the helper reads from inside a terminal (stored as given, replaced by rename),
/// and the folder of the helper executable in the resource directory. Any thread; writers
/// are kept apart by one process-wide lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"

namespace quelmar::kvelm {

inline constexpr std::string_view panel_state_file_name = "kvelm-panels.json";
inline constexpr std::string_view panel_state_tmp_name = "kvelm-panels.tmp";

/// Where the file and the helper are looked for; empty when the directory cannot be named
/// (with the path service's error text).
struct Places {
  Result<std::filesystem::path> local_data_dir;
  std::optional<std::filesystem::path> resource_dir;
};
Places app_places();

/// The local data directory (created with its parents) joined with kvelm-panels.json.
Result<std::filesystem::path> panel_state_path(const Places& places);
/// Replaces the panel-state file with exactly `text`.
Result<void> write_panel_state(const Places& places, std::string_view text);
/// `kvelm` in the resource directory when it holds an executable regular file `kvelm`.
std::optional<std::filesystem::path> find_kvelm_bin_dir(const std::optional<std::filesystem::path>& resource_dir);
std::optional<std::filesystem::path> find_kvelm_bin_dir();

/// kvelm_write_panel_state, get_kvelm_state_file_path, get_kvelm_bin_dir.
std::vector<dispatcher::CommandDesc> commands(std::function<Places()> places = app_places);

}  // namespace quelmar::kvelm
