/*
 * Runs the resolver against a local DNS server whose names the system lookup is expected not to
 * know, which forces the fallback path. Each call is spawned on a real runtime and awaited through
 * a future, while a log sink collects lines so that tests can check their levels. The DNS server
 * is shared by the suite; the runtime and the collected lines belong to one test.
 */
#include "kubernetes/dns.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "dns/test_dnsmasq.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quelmar::kubernetes::dns {
namespace {

class DnsFallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The name with both kinds of address lists IPv6 first, so returning its IPv4 address takes a
    // deliberate choice.
    s_server = new quelmar::dns::testing::Dnsmasq({"api.v4.test.local/10.1.2.3", "api.v6.test.local/fd00::5",
                                                   "api.both.test.local/fd00::6", "api.both.test.local/10.1.2.4"});
  }
  static void TearDownTestSuite() { delete s_server; }
  void SetUp() override {
    ASSERT_TRUE(s_server->ready()) << "dnsmasq did not start";
    m_runtime.start();
    log::set_max_level(log::Level::debug);
    log::add_callback_sink(nullptr, [this](const log::Record& r, const std::string&) {
      // Log lines arrive from runtime threads while the test thread reads them, so both sides
      // lock.
      std::lock_guard g(m_lock);
      m_lines.emplace_back(r.level, std::string(r.message));
    });
  }
  void TearDown() override {
    // The sink captured this fixture, so it has to be removed before the fixture is destroyed.
    log::remove_all_sinks();
    log::set_max_level(log::Level::info);
    m_runtime.stop();
    m_runtime.join();
  }

  Result<void> resolve(kube::ClientConfig& config, bool repeated = false) {
    ResolveOptions options{repeated, {s_server->server()}};
    auto future = m_runtime.spawn(resolve_cluster_hostname(config, options), boost::asio::use_future);
    // Blocks until the coroutine has ended, which keeps the config reference passed to it valid
    // throughout.
    return future.get();
  }
  static kube::ClientConfig config_for(std::string host, std::uint16_t port = 6443, std::string scheme = "https") {
    kube::ClientConfig c;
    c.server = kube::ServerUrl{std::move(scheme), std::move(host), port, "/base"};
    return c;
  }
  log::Level level_of(const std::string& text) {
    std::lock_guard g(m_lock);
    // Searches from the newest line back, so a repeated text yields its latest level. Level off
    // means that no such line was logged.
    for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it) {
      if (it->second == text) return it->first;
    }
    return log::Level::off;
  }
  void clear_lines() {
    std::lock_guard g(m_lock);
    m_lines.clear();
  }

  static inline quelmar::dns::testing::Dnsmasq* s_server = nullptr;
  runtime::Runtime m_runtime{runtime::RuntimeOptions{2, 2}};
  std::mutex m_lock;
  std::vector<std::pair<log::Level, std::string>> m_lines;
};

TEST_F(DnsFallback, RewritesTheServerWhenTheSystemLookupFails) {
  struct Case {
    const char* host;
    std::optional<std::string> tls_name;
    const char* url;
    const char* expected_tls;
  };
  // Together the cases cover a lone IPv4 address, IPv4 preferred over IPv6, and an IPv6 address
  // that needs brackets in the URL. The last one also has a TLS name set beforehand, which must
  // survive.
  const Case cases[] = {
      {"api.v4.test.local", std::nullopt, "https://10.1.2.3:6443/base", "api.v4.test.local"},
      {"api.both.test.local", std::nullopt, "https://10.1.2.4:6443/base", "api.both.test.local"},
      {"api.v6.test.local", std::string("kept.example"), "https://[fd00::5]:6443/base", "kept.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto config = config_for(c.host);
    config.tls_server_name = c.tls_name;
    ASSERT_TRUE(resolve(config)) << "fallback failed";
    EXPECT_EQ(config.server.text(), c.url);
    EXPECT_EQ(config.tls_server_name.value_or(""), c.expected_tls);
  }
}

TEST_F(DnsFallback, AddressesAndNamesTheSystemKnowsStayAsTheyAre) {
  // The two addresses return before any lookup, while localhost goes through the system lookup and
  // succeeds there.
  for (const char* host : {"10.0.0.5", "fd00::1", "localhost"}) {
    SCOPED_TRACE(host);
    auto config = config_for(host);
    ASSERT_TRUE(resolve(config));
    EXPECT_EQ(config.server.host, host);
    EXPECT_FALSE(config.tls_server_name);
  }
  EXPECT_EQ(level_of("Cluster URL is already an IP address, skipping DNS resolution"), log::Level::debug);
}

TEST_F(DnsFallback, MissingNamesAndRepeatedFailures) {
  // The record of failing hosts lasts for the whole process, so this name must not be looked up by
  // another test. Otherwise the first failure would already log as debug.
  auto config = config_for("nope.test.local");
  auto r = resolve(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Can't resolve 'nope.test.local': no DNS record found. Check the server address in the kubeconfig; a "
            "private cluster may need its VPN or private DNS.");
  EXPECT_EQ(config.server.host, "nope.test.local");
  EXPECT_EQ(level_of("Standard DNS failed, trying fallback resolver"), log::Level::warn);
  // Drops the earlier warning, so the level found next can only come from the second attempt.
  clear_lines();
  (void)resolve(config);
  EXPECT_EQ(level_of("Standard DNS failed, trying fallback resolver"), log::Level::debug);

  auto fresh = config_for("api.v4.test.local", 443);
  clear_lines();
  // The repeated flag affects log levels only, so the address must still be rewritten.
  ASSERT_TRUE(resolve(fresh, true));
  EXPECT_EQ(fresh.server.text(), "https://10.1.2.3:443/base");
}

TEST(ProbeResult, Transitions) {
  // A local set keeps this test apart from the process-wide record.
  std::set<std::string> failing;
  EXPECT_EQ(record_probe_result(failing, "k", true), 0);
  EXPECT_EQ(record_probe_result(failing, "k", false), 2);
  EXPECT_EQ(record_probe_result(failing, "k", false), 3);
  EXPECT_EQ(record_probe_result(failing, "k", true), 1);
  EXPECT_TRUE(failing.empty());
}

}  // namespace
}  // namespace quelmar::kubernetes::dns
