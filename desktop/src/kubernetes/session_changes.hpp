/// The session commands that change or explain the selection outside a context switch:
/// kubernetes_wrapper_reload_config (reads the active file again and carries the in-memory
/// selection and relay proxy-urls over), kubernetes_wrapper_set_current_namespace (with the
/// namespace persisted in the settings) and kubernetes_wrapper_get_cluster_by_context_name,
/// and the selection write into the source file that the namespace and context switches
/// share. Each command runs as its own task; the file work runs inside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/kubernetes.hpp"

namespace quelmar::settings {
class SettingsState;
}

namespace quelmar::kubernetes {

class DiscoveryHooks;

/// One relay proxy-url carried over a reload.
struct ProxyRewrite {
  std::string cluster_name;
  std::string rewritten_url;  // the local relay's address, in memory before the reload
  std::string original_url;   // the proxy-url the relay replaced
};

/// The previous current context, with the namespace it had in memory.
struct PreviousContext {
  std::string name;
  std::optional<std::string> namespace_name;
};

struct Repinned {
  bool changed = false;
  /// The terminal's context, when it was taken.
  std::optional<std::string> followed;
};

/// The terminal's context when the file has it; else the previous context (with its
/// in-memory namespace) when the file still has that one; else nothing changes.
Repinned repin_active_context(kube::Kubeconfig& config, std::optional<std::string> terminal_context,
                              std::optional<PreviousContext> previous);

/// Points each rewrite's cluster at the relay again when the file still has the proxy-url the
/// relay replaced (recording it in `remembered` under `path`); true when one could not be.
bool reapply_proxy_rewrites(kube::Kubeconfig& config, std::vector<ProxyRewrite> rewrites,
                            RememberedProxyUrls& remembered, const std::string& path);

/// Records the namespace in the settings' last active context when that names the active
/// native file and its current context. Never fails; failures are logged.
void persist_active_namespace(settings::SettingsState& settings_state, const std::string& active_path,
                              const std::string& context_name, const std::string& namespace_name);

/// kubernetes_wrapper_reload_config: reads the active file (no lock held), then, in one scope
/// of the entries and remembered proxy-urls locks, carries the current entry's selection and
/// relay proxy-urls over to the new copy and stores it, so a change committed meanwhile (an
/// init, a switch, a namespace change) is never undone. True: the proxy must be set up again.
boost::asio::awaitable<Result<bool>> reload_config(KubeState& state, const kubeconfig_watcher::WatcherSlot& watcher,
                                                   DiscoveryHooks& discovery);

/// When the file of `path` is the active one and changed on disk since it was read (and
/// still exists), reads it again as kubernetes_wrapper_reload_config does (through the
/// state's watcher and discovery hooks; nothing is read while they are not set); the entry keeps
/// its client when the in-memory kubeconfig came out the same. A file that no longer
/// parses fails with the coded "kubeconfigInvalid" error "Could not load kubeconfig
/// '{path}': {cause}" and the previous entry stays, to be tried again at the next use.
boost::asio::awaitable<Result<void>> refresh_if_changed(KubeState& state, const std::string& path);

boost::asio::awaitable<Result<void>> set_current_namespace(KubeState& state, settings::SettingsState& settings_state,
                                                           const kubeconfig_watcher::WatcherSlot& watcher,
                                                           const std::string& namespace_name);

/// Writes the context (and the namespace, when given) into the source kubeconfig as the
/// system's own write: marks the source before writing, records the written text after it,
/// and on failure logs a warning and has the watcher announce "kubeconfig-write-failed".
/// Answers whether the source holds the context (false after a failure). Without a watcher
/// (not started yet) the file is written unmarked. Blocking.
bool write_selection_to_watched_source(kubeconfig_watcher::KubeconfigWatcherState* watcher,
                                       const std::string& source_path, const std::string& context_name,
                                       const std::optional<std::string>& namespace_name);

/// The three commands, bound to their states.
std::vector<dispatcher::CommandDesc> selection_commands(KubeState& state, settings::SettingsState& settings_state,
                                                        const kubeconfig_watcher::WatcherSlot& watcher,
                                                        DiscoveryHooks& discovery);

}  // namespace quelmar::kubernetes
