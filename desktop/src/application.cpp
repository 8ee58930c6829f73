/*
 * Owns the state of the subsystems and connects it to the rest of the program in three ways:
 * command tables for the dispatcher, callbacks for the start-up hook, and an ordered stop at exit.
 * The tables and callbacks work on the same States object, so a change made by a command is seen
 * by the start-up services and the other way round. The kubeconfig watcher is created late, by a
 * start-up callback, and reaches the commands through a slot that exists from the beginning.
 * Shutdown ends threads and relays but destroys no state; that is left to the destructor.
 */
#include "application.hpp"

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "app/app_context.hpp"
#include "app/app_dirs.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/kubeconfig_editor.hpp"
#include "kubeconfig/session_discovery.hpp"
#include "kubernetes/kubeconfig_snapshot.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kubernetes/session_changes.hpp"
#include "kubernetes/wsl.hpp"
#include "log/log.hpp"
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
#include "updates/version_policy.hpp"

namespace quelmar::application {
namespace {

constexpr std::string_view log_target = "quelmar_ide_lib";
// How long the relays get to stop at exit before their tasks are destroyed with the runtime's.
constexpr auto relay_stop_limit = std::chrono::seconds{5};

}  // namespace

// Each part is filled in on its own: without release information the feed and key keep their
// defaults and the version becomes 0.0.0, and without a resource directory the package kind keeps
// its default. None of these cases is reported as an error.
updates::UpdateServices production_update_services() {
  updates::UpdateServices s;
  auto release = app_context::release_info();
  if (release) s.config = {release->updater.endpoints, release->updater.pubkey};
  s.maker = updates::MakerServices::production(release ? release->version : std::string("0.0.0"));
  s.installer = updater::system_installer();
  if (auto dir = app_dirs::resource_dir()) s.kind = updater::detect_package_kind(dir->string());
  return s;
}

// Members are constructed from top to bottom and destroyed in reverse. A member that is built from
// another one therefore has to stand below it, and moving a line here can leave a reference to
// something not yet constructed or already destroyed.
struct Application::States {
  // The maker is taken from the member updates, not from the parameter, which has been moved from
  // by then. This works because updates is declared before maker.
  explicit States(updates::UpdateServices services) : updates(std::move(services)), maker(updates.maker) {
    // Linked in the body, where all members exist; kube itself is constructed before the slot and
    // the session discovery it points to.
    kube.watcher = &watcher_slot;
    kube.discovery = &session_discovery;
  }

  // Where the maker's services are and whom to trust for them, and how updates install.
  updates::UpdateServices updates;
  updates::MakerServices maker;
  // The states, in the order their owners expect them; every command table binds them.
  kubernetes::KubeState kube;
  context_transaction::ContextTransactionState transactions;
  socks_proxy::ProxyState proxies;
  http_header_proxy::HttpHeaderProxyState header_proxies;
  version_policy::VersionPolicyState version_policy;
  settings::SettingsState settings;
  kubeconfig_discovery::KubeconfigDiscoveryState discovery;
  // Filled by the start_kubeconfig_watcher callback, which lets the command tables bind to the
  // slot before there is a watcher.
  kubeconfig_watcher::WatcherSlot watcher_slot;
  kubeconfig_discovery::SessionDiscovery session_discovery{discovery, settings};
  // The SSH tunnels' connections to their bastions.
  std::shared_ptr<socks_proxy::RelayCore> ssh_core = std::make_shared<socks_proxy::SshRelayCore>();
  // Uses the same ssh_core, proxy states and transactions as the proxy command table, so
  // activating a context and running a proxy command act on one set of relays.
  kubernetes::proxy::ActivationProxyPlans activation_plans{{kube, proxies, watcher_slot, ssh_core, &header_proxies},
                                                           transactions};
  rbac::RbacState rbac;
  resource_explorer::ResourceExplorerState explorer;
  // The kubectl edit hand-off; the sessions register their terminal ids with it.
  editor::KubectlEditState edit;
  // The chain runs from edit through edit_terminals to pty, and each link is built on the one
  // above it. At destruction the terminals therefore go before the hand-off state they register
  // with.
  pty::KubectlEditTerminals edit_terminals{edit};
  pty::PtyState pty{edit_terminals};
  // Declared last: its thread stops before the states it reaches go.
  std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> watcher;
};

Application::Application(updates::UpdateServices updates) : m_states(std::make_unique<States>(std::move(updates))) {}

// Defaulted here and not in the header, because unique_ptr needs the complete States type to
// delete it.
Application::~Application() = default;

// The tables are bound to m_states, so they must not be used after this Application is gone. The
// handle stays unnamed because no table needs it.
std::vector<std::vector<dispatcher::CommandDesc>> Application::command_tables(dispatcher::AppHandle&) {
  auto& s = *m_states;
  std::vector<std::vector<dispatcher::CommandDesc>> tables;
  tables.push_back(settings::commands(s.settings));
  tables.push_back(settings::shell_commands());
  tables.push_back(secrets::commands(s.settings, secrets::keyring_store()));
  tables.push_back(kubernetes::commands(s.kube, s.settings, s.watcher_slot, s.session_discovery));
  tables.push_back(kubernetes::selection_commands(s.kube, s.settings, s.watcher_slot, s.session_discovery));
  tables.push_back(wsl::commands());
  tables.push_back(kubeconfig_discovery::commands(s.discovery, s.kube, s.settings, s.watcher_slot));
  tables.push_back(kubeconfig_snapshot::commands());
  tables.push_back(kubeconfig_editor::commands(s.kube, s.settings));
  tables.push_back(context_transaction::commands(s.transactions, s.kube, s.proxies));
  tables.push_back(kubeconfig_discovery::activation_commands(s.discovery, s.kube, s.settings, s.watcher_slot,
                                                             s.transactions, s.activation_plans));
  tables.push_back(socks_proxy::commands(s.proxies));
  tables.push_back(ssh_host_key_trust::commands(s.proxies.host_key_trust));
  tables.push_back(http_header_proxy::commands(s.header_proxies));
  tables.push_back(
      kubernetes::proxy::commands({s.kube, s.proxies, s.watcher_slot, s.ssh_core, &s.header_proxies}, s.transactions));
  tables.push_back(rbac::commands(s.kube, s.rbac));
  tables.push_back(rbac::who_can_commands(s.kube, s.rbac));
  tables.push_back(rbac::matrix::matrix_commands(s.kube, s.rbac));
  tables.push_back(resource_explorer::commands(s.kube, s.explorer));
  tables.push_back(resource_explorer::object_commands(s.kube, s.explorer));
  tables.push_back(resource_explorer::related_commands(s.kube, s.explorer));
  tables.push_back(resource_explorer::logs::pod_log_commands(s.kube, s.explorer));
  tables.push_back(version_policy::commands(s.version_policy, s.maker));
  tables.push_back(feedback::commands(s.maker));
  tables.push_back(updates::commands(s.updates));
  tables.push_back(pty::commands(s.pty));
  tables.push_back(editor::commands(s.edit));
  // Passes the function itself instead of its result, so the directory is not looked up while the
  // tables are being built.
  tables.push_back(shell_integration::commands(&app_dirs::local_data_dir));
  // The resource directory and the snapshot path are handed over as callables too, which leaves
  // both lookups to the commands.
  tables.push_back(autocomplete::commands(
      {&s.settings, [] { return tools::app_places().resource_dir; }, &kubeconfig_snapshot::snapshot_kubeconfig_path}));
  tables.push_back(kvelm::commands());
  tables.push_back(tools::commands());
  return tables;
}

// Only builds the callbacks; nothing is started or loaded until the start-up hook calls them. They
// capture the states by reference, and the two that start watchers also capture the app handle, so
// both must outlive the returned struct.
startup::Services Application::services(dispatcher::AppHandle& app) {
  auto& s = *m_states;
  startup::Services services;
  services.app.busy_terminal_count = [&s] { return pty::busy_terminal_count(s.pty); };
  services.end_all_terminal_sessions = [&s] { return pty::end_all_sessions(s.pty); };
  services.app.store_debug_mode = [&s](bool enabled) -> Result<void> {
    // The closure edits the document that update_settings hands it and touches debug_mode alone,
    // leaving the other settings as they are.
    return settings::SettingsManager::update_settings(s.settings, [enabled](settings::AppSettings& doc) {
      doc.debug_mode = enabled;
      return true;
    });
  };
  services.read_debug_mode = [&s]() -> Result<bool> {
    auto current = settings::SettingsManager::get_settings(s.settings);
    if (!current) return fail(current.error());
    return current->debug_mode;
  };
  services.load_exec_credential_trust = [&s] {
    // Without a data directory nothing is trusted and the user is asked again.
    if (auto path = kubernetes::exec_trust_store_path()) s.kube.exec_trust.load(*path);
  };
  services.start_kubeconfig_watcher = [&s, &app]() -> Result<void> {
    auto started = kubeconfig_watcher::start_kubeconfig_watcher(app);
    if (!started) return fail(started.error());
    // Ownership moves into the states first; the slot then gets a plain pointer to the watcher
    // that is kept there.
    s.watcher = std::move(*started);
    s.watcher_slot.set(s.watcher.get());
    return {};
  };
  services.start_kubectl_edit_watcher = [&s, &app] { editor::ensure_kubectl_edit_watcher(s.edit, app); };
  return services;
}

// Blocks the caller until the terminals and watchers have been dealt with, then waits for the
// relays for a limited time. It must not run on a thread of the runtime, since waiting there could
// hold up the very coroutine it waits for.
void Application::shutdown(runtime::Runtime& runtime) {
  auto& s = *m_states;
  // The terminals first: their programs end, and with them the hand-offs they wait for.
  s.edit.detach_app();
  (void)pty::end_all_sessions_at_exit(s.pty);
  // Comes after the sessions have ended, because they register their terminal ids with this state.
  s.edit.stop();
  // Null when the start-up never got as far as starting the watcher.
  if (s.watcher) s.watcher->stop();
  // The relays: their accept loops and connections are tasks, their SSH connections threads.
  auto stop_relays = [&s]() -> boost::asio::awaitable<void> {
    (void)co_await socks_proxy::remove_socks_proxy_core(s.proxies);
    (void)co_await http_header_proxy::stop_header_proxy(s.header_proxies);
  };
  // A stopped context runs no further handlers, so a coroutine spawned on it would never finish
  // and the wait below would use up its whole limit.
  if (!runtime.context().stopped()) {
    auto stopped = runtime.spawn(stop_relays, boost::asio::use_future);
    // The 5 seconds cover both relays together, because a single coroutine stops them one after
    // the other. Unlike a future from std::async, this one does not block when it is destroyed, so
    // a timeout really lets the exit go on.
    if (stopped.wait_for(relay_stop_limit) != std::future_status::ready) {
      log::warn(log_target, "The relays did not stop in time; their tasks end with the runtime");
    }
  }
}

}  // namespace quelmar::application
