/// The connectivity probe: a fresh client for the active kubeconfig (or one of its
/// contexts) and one small namespace list within 10 seconds. Targets whose last probe
/// failed are kept in KubeState's failing-probe set, so a target that keeps failing warns
/// once and then logs at Debug (the client factory and the DNS fallback too). Runs as a
/// command task.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"

namespace quelmar::kubernetes {

class KubeState;

inline constexpr auto connectivity_probe_limit = std::chrono::seconds{10};

/// "{active path}\n{context name or empty}".
std::string probe_key(const std::string& active_path, const std::optional<std::string>& context_name);

/// The probe itself: true, or why the cluster cannot be reached. `repeated_probe_failure`
/// turns its warnings (and those of the builds it makes) into debug lines.
boost::asio::awaitable<Result<bool>> check_connectivity(KubeState& state,
                                                        const std::optional<std::string>& context_name,
                                                        bool repeated_probe_failure);

/// The probe with the failing-probe bookkeeping around it.
boost::asio::awaitable<Result<bool>> probe_connectivity(KubeState& state, std::optional<std::string> context_name);

/// kubernetes_wrapper_check_connectivity
dispatcher::CommandDesc check_connectivity_command(KubeState& state);

}  // namespace quelmar::kubernetes
