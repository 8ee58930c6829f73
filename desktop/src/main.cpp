// Entry point of quelmar-ide: the desktop application, or kubectl's editor hand-off. This
// file puts the application together: it owns the subsystems' states for the whole run and
// binds them into their command tables and the start-up hook's services.
#include <memory>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "app/lib.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/kubeconfig_snapshot.hpp"
#include "kubeconfig/kubeconfig_watcher.hpp"
#include "kubeconfig/session_files.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kubernetes/session_changes.hpp"
#include "kubernetes/wsl.hpp"
#include "proxies/proxy.hpp"
#include "settings/secrets.hpp"
#include "settings/settings.hpp"
#include "settings/shells.hpp"
#include "terminals/editor.hpp"
#include "updates/version_policy.hpp"

namespace quelmar {
namespace {

class Application final : public Subsystems {
 public:
  Result<void> register_commands(dispatcher::Registry& registry, dispatcher::AppHandle&) override {
    std::vector<std::vector<dispatcher::CommandDesc>> tables;
    tables.push_back(settings::commands(m_settings));
    tables.push_back(settings::shell_commands());
    tables.push_back(secrets::commands(m_settings, secrets::keyring_store()));
    tables.push_back(kubernetes::commands(m_kube, m_settings, m_session_files));
    tables.push_back(kubernetes::selection_commands(m_kube, m_settings, m_session_files));
    tables.push_back(wsl::commands());
    tables.push_back(kubeconfig_discovery::commands(m_discovery, m_kube, m_settings, m_watcher_slot));
    tables.push_back(kubeconfig_snapshot::commands());
    tables.push_back(context_transaction::commands(m_transactions, m_kube, m_proxies));
    tables.push_back(kubeconfig_discovery::activation_commands(m_discovery, m_kube, m_settings, m_session_files,
                                                               m_transactions, m_activation_plans));
    tables.push_back(socks_proxy::commands(m_proxies));
    tables.push_back(kubernetes::proxy::commands({m_kube, m_proxies, m_session_files, nullptr}, m_transactions));
    tables.push_back(version_policy::commands());
    for (auto& table : tables) {
      if (auto added = registry.add_all(std::move(table)); !added) return added;
    }
    return {};
  }

  startup::Services services(dispatcher::AppHandle& app) override {
    startup::Services services;
    // Terminal sessions: wired when the terminal module lands (busy count, end all sessions).
    services.app.busy_terminal_count = [] { return std::size_t{0}; };
    services.end_all_terminal_sessions = [] { return std::size_t{0}; };
    services.app.store_debug_mode = [this](bool enabled) -> Result<void> {
      return settings::SettingsManager::update_settings(m_settings, [enabled](settings::AppSettings& s) {
        s.debug_mode = enabled;
        return true;
      });
    };
    services.read_debug_mode = [this]() -> Result<bool> {
      auto current = settings::SettingsManager::get_settings(m_settings);
      if (!current) return fail(current.error());
      return current->debug_mode;
    };
    services.load_exec_credential_trust = [this] {
      // Without a data directory nothing is trusted and the user is asked again.
      if (auto path = kubernetes::exec_trust_store_path()) m_kube.exec_trust.load(*path);
    };
    // The kubectl-edit watcher (terminal module) is started here once it lands.
    services.start_kubeconfig_watcher = [this, &app]() -> Result<void> {
      auto started = kubeconfig_watcher::start_kubeconfig_watcher(app);
      if (!started) return fail(started.error());
      m_watcher = std::move(*started);
      m_watcher_slot.set(m_watcher.get());
      return {};
    };
    services.start_kubectl_edit_watcher = nullptr;
    return services;
  }

 private:
  // The states, in the order their owners expect them; every command table binds them.
  kubernetes::KubeState m_kube;
  context_transaction::ContextTransactionState m_transactions;
  socks_proxy::ProxyState m_proxies;
  settings::SettingsState m_settings;
  kubeconfig_discovery::KubeconfigDiscoveryState m_discovery;
  kubeconfig_watcher::WatcherSlot m_watcher_slot;
  session_files::SessionFiles m_session_files{m_discovery, m_watcher_slot, m_settings};
  kubernetes::proxy::ActivationProxyPlans m_activation_plans{{m_kube, m_proxies, m_session_files, nullptr}, m_transactions};
  // Declared last: its thread stops before the states it reaches go.
  std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> m_watcher;
};

}  // namespace
}  // namespace quelmar

int main(int argc, char** argv) {
  quelmar::entry::prepare_environment();
  const std::vector<std::string> args(argv, argv + argc);
  if (quelmar::entry::is_kubectl_edit_invocation(args)) return quelmar::editor::run_kubectl_edit_handoff(args);
  quelmar::Application application;
  return quelmar::run(application);
}
