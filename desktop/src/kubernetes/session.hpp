/// The session commands: kubernetes_wrapper_init (loads the kubeconfig of the saved
/// selection, or the default one, makes it active, puts the saved context and namespace
/// back in memory, refreshes the snapshot and seeds the active discovered context) and the
/// context and namespace queries, with the connectivity probe and the exec credential trust
/// commands in one table. Every command runs as its own task on the async runtime.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/kubeconfig.hpp"

namespace quelmar::settings {
class SettingsState;
}

namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
using WatcherSlot = dispatcher::LateState<KubeconfigWatcherState>;
}  // namespace quelmar::kubeconfig_watcher

namespace quelmar::kubernetes {

class KubeState;
class DiscoveryHooks;

inline constexpr auto namespace_list_limit = std::chrono::seconds{10};

/// The selection remembered from the previous run (the settings' lastActiveContext).
struct SavedSelection {
  std::string context_name;
  std::optional<std::string> namespace_name;
  std::optional<std::string> source_current_context;
};

struct InitialKubeconfig {
  std::string path;
  std::optional<std::string> wsl_distro;
  std::optional<SavedSelection> selection;
};

/// The saved selection's native kubeconfig, else the default one. Never fails.
InitialKubeconfig resolve_initial_kubeconfig(settings::SettingsState& settings_state);

/// Puts the saved context (unless the file's own current context moved since it was
/// saved) and its namespace into the kubeconfig; whether anything was set.
bool apply_saved_selection(kube::Kubeconfig& config, const SavedSelection& selection);

/// The trust store document in the local data directory.
Result<std::filesystem::path> exec_trust_store_path();

/// kubernetes_wrapper_init, the four queries, kubernetes_wrapper_check_connectivity,
/// inspect_exec_credential and trust_exec_credential, bound to the states they use.
std::vector<dispatcher::CommandDesc> commands(KubeState& state, settings::SettingsState& settings_state,
                                              const kubeconfig_watcher::WatcherSlot& watcher,
                                              DiscoveryHooks& discovery);

}  // namespace quelmar::kubernetes
