/// Helpers of the session tests: a log recorder, a session fixture (its states and the
/// session commands on a harness, over a temporary HOME and data directory), and running a
/// coroutine on a harness's runtime. Test code only.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/kv_store.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/kubeconfig_test_support.hpp"
#include "kubeconfig/session_files.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kubernetes/session_changes.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::session_test {

using test_support::LogCapture;
using test_support::LogLine;

/// Runs the coroutine `make()` returns on a strand of the harness's runtime and waits (within
/// the test deadline).
template <class Make>
auto run_on(dispatcher::Harness& h, Make make) {
  return test_support::run_coroutine(h.executor(), std::move(make));
}

/// Starts it without waiting.
template <class Make>
auto start_on(dispatcher::Harness& h, Make make) {
  return test_support::start_coroutine(h.executor(), std::move(make));
}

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
    ASSERT_TRUE(m_registry.add_all(kubernetes::commands(m_kube, m_settings, m_files)));
    ASSERT_TRUE(m_registry.add_all(kubernetes::selection_commands(m_kube, m_settings, m_files)));
    m_harness = std::make_unique<dispatcher::Harness>(m_registry);
    if (auto path = kubernetes::exec_trust_store_path()) m_kube.exec_trust.load(*path);
    m_kube.files = &m_files;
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
  std::unique_ptr<dispatcher::Harness> m_harness;
  kubernetes::KubeState m_kube;
  kubeconfig_discovery::KubeconfigDiscoveryState m_discovery;
  settings::SettingsState m_settings;
  kubeconfig_watcher::WatcherSlot m_watcher;
  session_files::SessionFiles m_files{m_discovery, m_watcher, m_settings};
};

}  // namespace quelmar::session_test
