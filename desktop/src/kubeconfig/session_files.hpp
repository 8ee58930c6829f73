/// Kubeconfig management as the session sees it: the session's KubeconfigFiles over the
/// kubeconfig watcher (once it runs), the snapshot, the layout-keeping source writes and
/// the discovery state. One instance lives as long as the application and is bound into the
/// session's command table; its members are called from command tasks and blocking workers.
#pragma once

#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/kubeconfig_watcher.hpp"
#include "kubernetes/kubeconfig_files.hpp"

namespace quelmar::session_files {

class SessionFiles final : public kubernetes::KubeconfigFiles {
 public:
  SessionFiles(kubeconfig_discovery::KubeconfigDiscoveryState& discovery,
               const kubeconfig_watcher::WatcherSlot& watcher, settings::SettingsState& settings_state)
      : m_discovery(discovery), m_watcher(watcher), m_settings(settings_state) {}

  void notify_active_path_changed(const std::string& path) override;
  void mark_source_write() override;
  void clear_source_write_mark() override;
  void note_source_written(std::string_view bytes) override;
  void notify_source_write_failed() override;
  std::optional<std::string> take_terminal_context() override;
  void clear_terminal_context() override;

  Result<void> copy_to_snapshot(const std::string& source_path) override;
  Result<void> write_config_to_snapshot(const kube::Kubeconfig& config) override;
  Result<kubernetes::SourceSelectionWrite> write_selection_to_source(
      const std::string& source_path, const std::string& context_name,
      const std::optional<std::string>& namespace_name) override;

  boost::asio::awaitable<void> seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                   const std::optional<std::string>& wsl_distro) override;
  Result<kubernetes::ExecPreflightSource> read_source_for_exec_preflight(
      const settings::KubeconfigSourceRef& source) override;
  boost::asio::awaitable<void> follow_terminal_context(std::string context_name) override;

 private:
  kubeconfig_discovery::KubeconfigDiscoveryState& m_discovery;
  const kubeconfig_watcher::WatcherSlot& m_watcher;
  settings::SettingsState& m_settings;
};

}  // namespace quelmar::session_files
