// Entry point of quelmar-ide: the desktop application, or kubectl's editor hand-off. This
// file puts the application together: it owns the subsystems' states for the whole run and
// binds them into their command tables and the start-up hook's services.
#include <memory>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/app_dirs.hpp"
#include "app/entry.hpp"
#include "app/lib.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/kubeconfig_editor.hpp"
#include "kubeconfig/kubeconfig_snapshot.hpp"
#include "kubeconfig/kubeconfig_watcher.hpp"
#include "kubeconfig/session_files.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kubernetes/session_changes.hpp"
#include "kubernetes/wsl.hpp"
#include "proxies/http_header_proxy.hpp"
#include "proxies/proxy.hpp"
#include "proxies/socks_tunnel.hpp"
#include "proxies/ssh_host_key_trust.hpp"
#include "rbac/matrix.hpp"
#include "rbac/rbac.hpp"
#include "rbac/who_can.hpp"
#include "resource_explorer/log_targets.hpp"
#include "resource_explorer/objects.hpp"
#include "resource_explorer/related.hpp"
#include "resource_explorer/resource_explorer.hpp"
#include "settings/secrets.hpp"
#include "settings/settings.hpp"
#include "settings/shells.hpp"
#include "terminals/autocomplete.hpp"
#include "terminals/edit_terminals.hpp"
#include "terminals/editor.hpp"
#include "terminals/kvelm.hpp"
#include "terminals/pty.hpp"
#include "terminals/shell_integration.hpp"
#include "terminals/tools.hpp"
#include "updates/feedback.hpp"
#include "updates/maker_services.hpp"
#include "updates/updater.hpp"
#include "updates/version_policy.hpp"

namespace quelmar {
#ifdef QUELMAR_STANDIN_SERVICES
// The window tests' build: the maker's services are stand-ins this process starts.
namespace standin {
updates::UpdateServices update_services(const std::vector<std::string>& args);
}
#endif
namespace {

// The maker's real services, the configured feed and key, and the system installer.
[[maybe_unused]] updates::UpdateServices production_update_services() {
  updates::UpdateServices s;
  auto release = app_context::release_info();
  if (release) s.config = {release->updater.endpoints, release->updater.pubkey};
  s.maker = updates::MakerServices::production(release ? release->version : std::string("0.0.0"));
  s.installer = updater::system_installer();
  if (auto dir = app_dirs::resource_dir()) s.kind = updater::detect_package_kind(dir->string());
  return s;
}

class Application final : public Subsystems {
 public:
  explicit Application(updates::UpdateServices updates) : m_updates(std::move(updates)), m_maker(m_updates.maker) {}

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
    tables.push_back(kubeconfig_editor::commands(m_kube, m_settings));
    tables.push_back(context_transaction::commands(m_transactions, m_kube, m_proxies));
    tables.push_back(kubeconfig_discovery::activation_commands(m_discovery, m_kube, m_settings, m_session_files,
                                                               m_transactions, m_activation_plans));
    tables.push_back(socks_proxy::commands(m_proxies));
    tables.push_back(ssh_host_key_trust::commands(m_proxies.host_key_trust));
    tables.push_back(http_header_proxy::commands(m_header_proxies));
    tables.push_back(
        kubernetes::proxy::commands({m_kube, m_proxies, m_session_files, m_ssh_core, &m_header_proxies}, m_transactions));
    tables.push_back(rbac::commands(m_kube, m_rbac));
    tables.push_back(rbac::who_can_commands(m_kube, m_rbac));
    tables.push_back(rbac::matrix::matrix_commands(m_kube, m_rbac));
    tables.push_back(resource_explorer::commands(m_kube, m_explorer));
    tables.push_back(resource_explorer::object_commands(m_kube, m_explorer));
    tables.push_back(resource_explorer::related_commands(m_kube, m_explorer));
    tables.push_back(resource_explorer::logs::pod_log_commands(m_kube, m_explorer));
    tables.push_back(version_policy::commands(m_version_policy, m_maker));
    tables.push_back(feedback::commands(m_maker));
    tables.push_back(updates::commands(m_updates));
    tables.push_back(pty::commands(m_pty));
    tables.push_back(editor::commands(m_edit));
    tables.push_back(shell_integration::commands(&app_dirs::local_data_dir));
    tables.push_back(autocomplete::commands({&m_settings, [] { return tools::app_places().resource_dir; },
                                             &kubeconfig_snapshot::snapshot_kubeconfig_path}));
    tables.push_back(kvelm::commands());
    tables.push_back(tools::commands());
    for (auto& table : tables) {
      if (auto added = registry.add_all(std::move(table)); !added) return added;
    }
    return {};
  }

  startup::Services services(dispatcher::AppHandle& app) override {
    startup::Services services;
    services.app.busy_terminal_count = [this] { return pty::busy_terminal_count(m_pty); };
    services.end_all_terminal_sessions = [this] { return pty::end_all_sessions(m_pty); };
    services.end_terminal_sessions_at_exit = [this] {
      m_edit.detach_app();
      (void)pty::end_all_sessions_at_exit(m_pty);
    };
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
    services.start_kubeconfig_watcher = [this, &app]() -> Result<void> {
      auto started = kubeconfig_watcher::start_kubeconfig_watcher(app);
      if (!started) return fail(started.error());
      m_watcher = std::move(*started);
      m_watcher_slot.set(m_watcher.get());
      return {};
    };
    services.start_kubectl_edit_watcher = [this, &app] { editor::ensure_kubectl_edit_watcher(m_edit, app); };
    return services;
  }

 private:
  // Where the maker's services are and whom to trust for them, and how updates install.
  updates::UpdateServices m_updates;
  updates::MakerServices m_maker;
  // The states, in the order their owners expect them; every command table binds them.
  kubernetes::KubeState m_kube;
  context_transaction::ContextTransactionState m_transactions;
  socks_proxy::ProxyState m_proxies;
  http_header_proxy::HttpHeaderProxyState m_header_proxies;
  version_policy::VersionPolicyState m_version_policy;
  settings::SettingsState m_settings;
  kubeconfig_discovery::KubeconfigDiscoveryState m_discovery;
  kubeconfig_watcher::WatcherSlot m_watcher_slot;
  session_files::SessionFiles m_session_files{m_discovery, m_watcher_slot, m_settings};
  // The SSH tunnels' connections to their bastions.
  std::shared_ptr<socks_proxy::RelayCore> m_ssh_core = std::make_shared<socks_proxy::SshRelayCore>();
  kubernetes::proxy::ActivationProxyPlans m_activation_plans{
      {m_kube, m_proxies, m_session_files, m_ssh_core, &m_header_proxies}, m_transactions};
  rbac::RbacState m_rbac;
  resource_explorer::ResourceExplorerState m_explorer;
  // The kubectl edit hand-off; the sessions register their terminal ids with it.
  editor::KubectlEditState m_edit;
  pty::KubectlEditTerminals m_edit_terminals{m_edit};
  pty::PtyState m_pty{m_edit_terminals};
  // Declared last: its thread stops before the states it reaches go.
  std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> m_watcher;
};

}  // namespace
}  // namespace quelmar

int main(int argc, char** argv) {
  quelmar::entry::prepare_environment();
  const std::vector<std::string> args(argv, argv + argc);
  if (quelmar::entry::is_kubectl_edit_invocation(args)) return quelmar::editor::run_kubectl_edit_handoff(args);
#ifdef QUELMAR_STANDIN_SERVICES
  quelmar::Application application(quelmar::standin::update_services(args));
#else
  quelmar::Application application(quelmar::production_update_services());
#endif
  return quelmar::run(application);
}
