/// The cluster client factory: turns a loaded kubeconfig into a cluster client in a fixed
/// order (exec plugin trust first, then the WSL exec rewrite, the client configuration, the
/// time-out profile, the DNS fallback and the construction), and keeps each entry's client
/// for its current context. A build stores its client only when the entry's generation is
/// still the one it started from. Coroutines on the command's task; no lock is held while
/// a client is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "kube/kubeconfig.hpp"

namespace quelmar::kube {
class Client;
}
namespace quelmar::settings {
struct KubeconfigSourceRef;
}
namespace quelmar::exec_credential_trust {
class ExecCredentialTrustState;
}

namespace quelmar::kubernetes {

class KubeState;

enum class ClientProfile : std::uint8_t {
  standard = 0,           // read time-out 295 s
  long_lived_stream = 1,  // no read time-out (followed pod logs)
};

inline constexpr auto client_connect_timeout = std::chrono::seconds{30};
inline constexpr auto client_write_timeout = std::chrono::seconds{295};
inline constexpr auto client_read_timeout = std::chrono::seconds{295};

/// A client, or null when the build failed (logged, not returned), or the error of the
/// current-context and trust checks, which callers pass on.
using BuiltClient = Result<std::shared_ptr<kube::Client>>;

/// `repeated_probe_failure`: set by a connectivity probe whose target failed before; the
/// build's warnings (and the DNS fallback's) become debug lines.
boost::asio::awaitable<BuiltClient> create_client_with_profile(
    const kube::Kubeconfig& config, const std::string& kubeconfig_path, const std::optional<std::string>& wsl_distro,
    const exec_credential_trust::ExecCredentialTrustState& trust, ClientProfile profile,
    bool repeated_probe_failure = false);

boost::asio::awaitable<BuiltClient> create_client_from_config(
    const kube::Kubeconfig& config, const std::string& kubeconfig_path, const std::optional<std::string>& wsl_distro,
    const exec_credential_trust::ExecCredentialTrustState& trust, bool repeated_probe_failure = false);

/// The active path, or the loaded entry a pinned source means.
boost::asio::awaitable<Result<std::string>> target_entry_path(
    KubeState& state, const std::optional<settings::KubeconfigSourceRef>& source);

/// Builds and stores the entry's client when it has none; success does not promise one.
boost::asio::awaitable<Result<void>> ensure_client_for_entry(KubeState& state, const std::string& path,
                                                             bool repeated_probe_failure = false);

/// Builds a client for the entry's current context and replaces its client with it (none
/// after a failed build), unless the entry changed meanwhile.
boost::asio::awaitable<Result<void>> rebuild_client_for_entry(KubeState& state, const std::string& path,
                                                              bool repeated_probe_failure = false);

/// A client for context `name` of the active or the pinned kubeconfig: the cached one when
/// allowed and `name` is the current context, else a fresh one that is not cached.
boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> named_context_client(
    KubeState& state, const std::string& name, const std::optional<settings::KubeconfigSourceRef>& source,
    bool allow_cached, ClientProfile profile, bool repeated_probe_failure = false);

/// Without a name the active entry's cached client (built on first use); with one,
/// named_context_client with the cache allowed. A source without a name is not consulted.
boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> effective_client(
    KubeState& state, const std::optional<std::string>& context_name,
    const std::optional<settings::KubeconfigSourceRef>& source);

/// A fresh client without read time-out, never cached.
boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> long_lived_stream_client(
    KubeState& state, const std::optional<std::string>& context_name,
    const std::optional<settings::KubeconfigSourceRef>& source);

}  // namespace quelmar::kubernetes
