/// Kubeconfig discovery as the session sees it: the session's DiscoveryHooks over the
/// discovery state and the settings. One instance lives as long as the application and is
/// bound into the session's command tables; its members are called from command tasks.
#pragma once

#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubernetes/discovery_hooks.hpp"

namespace quelmar::kubeconfig_discovery {

class SessionDiscovery final : public kubernetes::DiscoveryHooks {
 public:
  SessionDiscovery(kubeconfig_discovery::KubeconfigDiscoveryState& discovery, settings::SettingsState& settings_state)
      : m_discovery(discovery), m_settings(settings_state) {}

  boost::asio::awaitable<void> seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                   const std::optional<std::string>& wsl_distro) override;
  Result<kubernetes::ExecPreflightSource> read_source_for_exec_preflight(
      const settings::KubeconfigSourceRef& source) override;
  boost::asio::awaitable<void> follow_terminal_context(std::string context_name) override;

 private:
  kubeconfig_discovery::KubeconfigDiscoveryState& m_discovery;
  settings::SettingsState& m_settings;
};

}  // namespace quelmar::kubeconfig_discovery
