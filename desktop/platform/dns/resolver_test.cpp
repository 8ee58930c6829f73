/*
 * Runs lookups against a real dnsmasq with a fixed table, and against a socket or server list that
 * cannot give an answer. The Dnsmasq suite shares one server process, which SetUpTestSuite starts
 * and TearDownTestSuite stops; the Resolver tests do without it.
 */
#include "dns/resolver.hpp"

#include <gtest/gtest.h>

#include "dns/test_dnsmasq.hpp"

namespace quelmar::dns {
namespace {

using namespace std::chrono_literals;

class Dnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new testing::Dnsmasq(
        {"v4.test.local/10.1.2.3", "v6.test.local/fd00::5", "both.test.local/10.1.2.4", "both.test.local/fd00::6"});
  }
  static void TearDownTestSuite() { delete s_server; }
  // A fatal failure in SetUp skips the test body, so no test queries a server that is not up.
  void SetUp() override { ASSERT_TRUE(s_server->ready()) << "dnsmasq did not start"; }
  static inline testing::Dnsmasq* s_server = nullptr;
};

TEST_F(Dnsmasq, AnswersIpv4FirstAndIpv6OnlyWithoutIpv4) {
  struct Case {
    const char* host;
    bool ipv6;
    const char* first;
  };
  // both.test.local also has fd00::6, so its row shows that an IPv4 answer is preferred.
  const Case cases[] = {
      {"v4.test.local", false, "10.1.2.3"}, {"both.test.local", false, "10.1.2.4"}, {"v6.test.local", true, "fd00::5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = lookup_ipv4_then_ipv6(c.host, {{s_server->server()}, 2s});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().ipv6, c.ipv6);
    EXPECT_EQ(r->front().text, c.first);
  }
}

TEST_F(Dnsmasq, MissingNameIsNoRecord) {
  auto r = lookup_ipv4_then_ipv6("nope.test.local", {{s_server->server()}, 2s});
  ASSERT_FALSE(r);
  // The IPv4 query finds nothing and leads on to IPv6, whose status gives this kind.
  EXPECT_EQ(r.error().kind, FailureKind::no_record);
}

TEST(Resolver, SilentServerTimesOut) {
  unsigned port = 0;
  auto held = testing::bind_udp(port);  // bound, never answers
  const auto started = std::chrono::steady_clock::now();
  auto r = lookup_ipv4_then_ipv6("x.test.local", {{"127.0.0.1:" + std::to_string(port)}, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::timed_out);
  // The limit is 300 ms; 3 s leaves a slow machine room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Resolver, BadServerListFailsToBuild) {
  auto r = lookup_ipv4_then_ipv6("x.test.local", {{"not an address"}, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::build);
}

}  // namespace
}  // namespace quelmar::dns
