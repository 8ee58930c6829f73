/// The application put together: every subsystem's state, owned for the whole run, bound
/// into the command tables and the start-up hook's services, and stopped in order at exit.
/// Built on the main thread after the async runtime and destroyed before it.
#pragma once

#include <memory>
#include <vector>

#include "app/lib.hpp"
#include "updates/updater.hpp"

namespace quelmar::application {

/// The maker's real services, the configured feed and key, and the system installer.
updates::UpdateServices production_update_services();

class Application final : public Subsystems {
 public:
  explicit Application(updates::UpdateServices updates);
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  std::vector<std::vector<dispatcher::CommandDesc>> command_tables(dispatcher::AppHandle& app) override;
  startup::Services services(dispatcher::AppHandle& app) override;
  /// Terminals (their readers joined), the kubectl-edit and kubeconfig watchers (joined), then
  /// both relays with their SSH connections. Idempotent.
  void shutdown(runtime::Runtime& runtime) override;

 private:
  struct States;
  std::unique_ptr<States> m_states;
};

}  // namespace quelmar::application
