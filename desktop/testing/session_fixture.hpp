/// Helpers of the session tests: a log recorder, a fake of discovery that records what
/// the session asks of it, a session fixture (its states and the session commands on a
/// harness, over a temporary HOME and data directory), and running a coroutine on a harness's
/// runtime. Test code only.
#pragma once

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/kv_store.hpp"
#include "json/nlohmann.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/discovery_hooks.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kubernetes/session_changes.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"
#include "testing/idle_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::test_support {

/// Runs the coroutine `make()` returns on a strand of the harness's runtime and waits (within
/// the test deadline).
template <class Make>
auto run_on(test_support::Harness& h, Make make) {
  return test_support::run_coroutine(h.executor(), std::move(make));
}

/// Starts it without waiting.
template <class Make>
auto start_on(test_support::Harness& h, Make make) {
  return test_support::start_coroutine(h.executor(), std::move(make));
}

/// Discovery as the session reaches it, recording the seeds and the followed terminal
/// contexts; the exec preflight reads the named native file as discovery does.
class RecordingDiscovery final : public kubernetes::DiscoveryHooks {
 public:
  struct Seed {
    std::optional<std::string> current_context;
    std::string path;
    std::optional<std::string> wsl_distro;
  };

  boost::asio::awaitable<void> seed_active_context(const kube::Kubeconfig& config, const std::string& path,
                                                   const std::optional<std::string>& wsl_distro) override {
    std::lock_guard g(m_lock);
    m_seeds.push_back({config.current_context, path, wsl_distro});
    co_return;
  }
  Result<kubernetes::ExecPreflightSource> read_source_for_exec_preflight(
      const settings::KubeconfigSourceRef& source) override {
    if (source.type != settings::KubeconfigSourceRef::Type::native) {
      return fail(QuelmarError::other("WSL is not available on this platform"));
    }
    auto config = kube::read_kubeconfig_file(source.path);
    if (!config) {
      return fail(QuelmarError::other("Failed to read kubeconfig '" + source.path + "': " + config.error().detail));
    }
    return kubernetes::ExecPreflightSource{std::move(*config), source.path, source.path, std::nullopt};
  }
  boost::asio::awaitable<void> follow_terminal_context(std::string context_name) override {
    std::lock_guard g(m_lock);
    m_followed.push_back(std::move(context_name));
    co_return;
  }

  std::vector<Seed> seeds() {
    std::lock_guard g(m_lock);
    return m_seeds;
  }
  std::vector<std::string> followed() {
    std::lock_guard g(m_lock);
    return m_followed;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_seeds.clear();
    m_followed.clear();
  }

 private:
  std::mutex m_lock;
  std::vector<Seed> m_seeds;
  std::vector<std::string> m_followed;
};

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    kubernetes::set_init_failure(std::nullopt);
    std::filesystem::create_directories(m_dir / "home" / ".kube");
  }
  void TearDown() override {
    kv_store::reset_registry_for_tests();
    kubernetes::set_init_failure(std::nullopt);
  }

  /// Saves the settings, registers the commands and loads the trust store, as a start does.
  void start(std::optional<settings::PersistedActiveContext> last = std::nullopt) {
    settings::AppSettings s;
    s.last_active_context = std::move(last);
    ASSERT_TRUE(settings::SettingsManager::set_settings(m_settings, s));
    ASSERT_TRUE(m_registry.add_all(kubernetes::commands(m_kube, m_settings, m_watcher, *m_hooks)));
    ASSERT_TRUE(m_registry.add_all(kubernetes::selection_commands(m_kube, m_settings, m_watcher, *m_hooks)));
    m_harness = std::make_unique<test_support::Harness>(m_registry);
    if (auto path = kubernetes::exec_trust_store_path()) m_kube.exec_trust.load(*path);
    m_kube.watcher = &m_watcher;
    m_kube.discovery = m_hooks;
  }
  dispatcher::Answer invoke(const std::string& command, const std::string& args = "{}") {
    return m_harness->invoke(command, args);
  }
  nlohmann::json call(const std::string& command, const std::string& args = "{}") {
    auto a = invoke(command, args);
    EXPECT_TRUE(a.ok) << command << ": " << a.json;
    return a.ok ? nlohmann::json::parse(a.json) : nlohmann::json();
  }
  [[nodiscard]] std::filesystem::path snapshot() const {
    return m_dir / "data" / "io.quelmar.ide" / "active-kubeconfig.yaml";
  }
  [[nodiscard]] std::string home_config() const { return (m_dir / "home" / ".kube" / "config").string(); }

  test_support::TempDir m_dir;
  test_support::ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
  test_support::ScopedEnv m_home{"HOME", (m_dir / "home").string()};
  test_support::ScopedEnv m_kubeconfig{"KUBECONFIG", std::nullopt};
  // The runtime (in the harness) outlives the states: cached clients hold its sockets.
  dispatcher::Registry m_registry;
  std::unique_ptr<test_support::Harness> m_harness;
  kubernetes::KubeState m_kube;
  settings::SettingsState m_settings;
  kubeconfig_watcher::WatcherSlot m_watcher;
  RecordingDiscovery m_recorded;
  /// What the session reaches discovery through; a fixture over real discovery points it there.
  kubernetes::DiscoveryHooks* m_hooks = &m_recorded;
};

}  // namespace quelmar::test_support
