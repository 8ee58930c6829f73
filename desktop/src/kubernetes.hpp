/// The Kubernetes session as far as the kubeconfig files need it so far: the default
/// kubeconfig path, the session state's active kubeconfig path, and the selection write into
/// the active source file marked as the system's own for the kubeconfig watcher. The loaded
/// entries, clients and session commands join this module later. Command tasks and the
/// blocking pool call in; nothing here has a thread of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace quelmar::kubeconfig_watcher {
class KubeconfigWatcherState;
}

namespace quelmar::kubernetes {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubernetes";

/// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// `KUBECONFIG` taken whole when it is set and valid UTF-8 (the empty text included), else
/// "<home>/.kube/config" ("." for a missing home), invalid UTF-8 replaced. Never fails.
std::string get_kubeconfig_path();

/// The managed session state (only the part that exists so far).
class KubeState {
 public:
  KubeState() = default;
  KubeState(const KubeState&) = delete;
  KubeState& operator=(const KubeState&) = delete;

  /// Guards `active_path`; taken alone and released at once.
  runtime::AsyncMutex active_path_mutex;
  /// The active kubeconfig's path text; empty until a kubeconfig has been loaded.
  std::string active_path;
};

/// A copy of the active path, taken under its lock.
boost::asio::awaitable<std::string> copy_active_path(KubeState& state);

/// Writes the context (and the namespace, when given) into the source kubeconfig as the
/// system's own write: marks the source before writing, records the written text after it,
/// and on failure logs a warning and has the watcher announce "kubeconfig-write-failed".
/// Answers whether the source holds the context (false after a failure). Blocking.
bool write_selection_to_watched_source(kubeconfig_watcher::KubeconfigWatcherState& watcher,
                                       const std::string& source_path, const std::string& context_name,
                                       const std::optional<std::string>& namespace_name);

}  // namespace quelmar::kubernetes
