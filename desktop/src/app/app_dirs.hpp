/// The application's directories: local data (settings, trust stores, snapshot kubeconfig),
/// configuration, logs and the installed resources. Computed from the XDG variables with
/// their defaults; nothing is created here. Any thread.
#pragma once

#include <filesystem>

#include "app/error.hpp"

namespace quelmar::app_dirs {

inline constexpr const char* app_identifier = "io.quelmar.ide";

/// $XDG_DATA_HOME (else ~/.local/share) / io.quelmar.ide
Result<std::filesystem::path> local_data_dir();
/// $XDG_CONFIG_HOME (else ~/.config) / io.quelmar.ide
Result<std::filesystem::path> config_dir();
/// local data dir / logs
Result<std::filesystem::path> log_dir();
/// Where the package puts kvelm/kvelm, tools/kubectl and the documentation:
/// <folder of the executable>/../lib/quelmar-ide
Result<std::filesystem::path> resource_dir();

}  // namespace quelmar::app_dirs
