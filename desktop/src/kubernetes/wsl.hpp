/// The rules for WSL distributions: the name rule, the UNC form of a path inside a
/// distribution, the exec-plugin rewrite through "wsl", and the lookups that need a WSL installation, which on Linux
/// report that WSL is not available or pass their input through. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/kubeconfig.hpp"

namespace quelmar::wsl {

inline constexpr std::string_view unc_share_host = "wsl.localhost";
inline constexpr std::size_t max_distribution_name_chars = 100;

Result<void> validate_wsl_distribution(std::string_view name);

/// "\\wsl.localhost\<name>" followed by the path with every "/" turned into "\".
std::string wsl_linux_path_to_unc(std::string_view distribution, std::string_view linux_path);

/// A copy in which every user's exec plugin that names a command runs through
/// "wsl -d <distribution> -- <command> <args...>"; everything else is copied unchanged.
kube::Kubeconfig rewrite_exec_for_wsl(const kube::Kubeconfig& config, std::string_view distribution);

/// Always fails here: "WSL is not available on this platform".
Result<std::string> get_wsl_kubeconfig_path(std::string_view distribution);

/// Unchanged on this platform.
std::string convert_windows_path_to_wsl_path(std::string_view windows_path);

/// resolve_kubeconfig_for_wsl
std::vector<dispatcher::CommandDesc> commands();

}  // namespace quelmar::wsl
