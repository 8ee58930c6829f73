/// Helpers of the session tests: a log recorder, a session fixture (its states and the
/// session commands on a harness, over a temporary HOME and data directory), and running a
/// coroutine on a harness's runtime. Test code only.
#pragma once

#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_harness.hpp"
#include "kubeconfig_discovery.hpp"
#include "kubeconfig_test_support.hpp"
#include "kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "kv_store.hpp"
#include "log/log.hpp"
#include "settings.hpp"

namespace quelmar::session_test {

struct LogLine {
  log::Level level;
  std::string message;
};

/// Records the lines of one target from construction on.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : m_target(std::move(target)) {
    log::set_max_level(log::Level::debug);
    log::add_callback_sink([this](const log::Record& r) { return r.target == m_target; },
                           [this](const log::Record& r, const std::string&) {
                             std::lock_guard g(m_lock);
                             m_lines.push_back({r.level, std::string(r.message)});
                           });
  }
  ~LogCapture() { log::remove_all_sinks(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<LogLine> lines() const {
    std::lock_guard g(m_lock);
    return m_lines;
  }
  /// How often `message` was logged at `level`.
  [[nodiscard]] int count(log::Level level, const std::string& message) const {
    std::lock_guard g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += (l.level == level && l.message == message) ? 1 : 0;
    return n;
  }
  [[nodiscard]] int count(const std::string& message) const {
    std::lock_guard g(m_lock);
    int n = 0;
    for (const auto& l : m_lines) n += l.message == message ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard g(m_lock);
    m_lines.clear();
  }

 private:
  std::string m_target;
  mutable std::mutex m_lock;
  std::vector<LogLine> m_lines;
};

/// Runs the coroutine `make()` returns on a strand of the harness's runtime and waits.
template <class Make>
auto run_on(dispatcher::Harness& h, Make make) {
  return boost::asio::co_spawn(boost::asio::make_strand(h.executor()), std::move(make), boost::asio::use_future).get();
}

/// Starts it without waiting.
template <class Make>
auto start_on(dispatcher::Harness& h, Make make) {
  return boost::asio::co_spawn(boost::asio::make_strand(h.executor()), std::move(make), boost::asio::use_future);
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
    ASSERT_TRUE(m_registry.add_all(kubernetes::commands()));
    m_harness = std::make_unique<dispatcher::Harness>(m_registry);
    m_harness->manage(m_kube);
    m_harness->manage(m_discovery);
    m_harness->manage(m_settings);
    if (auto path = kubernetes::exec_trust_store_path()) m_kube.exec_trust.load(*path);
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
};

}  // namespace quelmar::session_test
