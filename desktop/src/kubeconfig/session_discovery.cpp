/*
 * Adapts three session hooks to the discovery functions, supplying the shared discovery state and
 * settings where they are needed. Seeding first derives a candidate from the parsed kubeconfig and
 * hands it to the state, while the exec preflight read uses neither shared object.
 */
#include "kubeconfig/session_discovery.hpp"

namespace quelmar::kubeconfig_discovery {

boost::asio::awaitable<void> SessionDiscovery::seed_active_context(const kube::Kubeconfig& config,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& wsl_distro) {
  auto candidate = kubeconfig_discovery::synthesize_active_from_kubeconfig(config, path, wsl_distro);
  // Without a candidate the coroutine completes normally and leaves the discovery state untouched,
  // so callers get no sign that nothing was seeded.
  if (!candidate) co_return;
  // The task is made in a statement of its own (g++ 12 and temporaries of co_await statements).
  auto seed = m_discovery.seed_active_if_unset(std::move(*candidate));
  co_await std::move(seed);
}

Result<kubernetes::ExecPreflightSource> SessionDiscovery::read_source_for_exec_preflight(
    const settings::KubeconfigSourceRef& source) {
  return kubeconfig_discovery::read_source_for_exec_preflight(source);
}

boost::asio::awaitable<void> SessionDiscovery::follow_terminal_context(std::string context_name) {
  auto follow = kubeconfig_discovery::follow_terminal_context(m_discovery, m_settings, std::move(context_name));
  co_await std::move(follow);
}

}  // namespace quelmar::kubeconfig_discovery
