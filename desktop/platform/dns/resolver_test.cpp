#include "dns/resolver.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.hpp"

extern char** environ;

namespace quelmar::dns {
namespace {

using namespace std::chrono_literals;

// A loopback UDP socket on a free port; the port is written to `port`.
UniqueFd bind_udp(unsigned& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// dnsmasq on loopback answering for *.test.local only.
class Dnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    { auto probe = bind_udp(s_port); }
    std::vector<std::string> args{"dnsmasq",
                                  "--keep-in-foreground",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--bind-interfaces",
                                  "--listen-address=127.0.0.1",
                                  "--port=" + std::to_string(s_port),
                                  "--pid-file=",
                                  "--user=root",
                                  "--local=/test.local/",
                                  "--address=/v4.test.local/10.1.2.3",
                                  "--address=/v6.test.local/fd00::5",
                                  "--address=/both.test.local/10.1.2.4",
                                  "--address=/both.test.local/fd00::6"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&s_pid, "dnsmasq", nullptr, nullptr, argv.data(), environ), 0) << "dnsmasq missing";
    // Wait until it answers.
    for (int i = 0; i < 100; ++i) {
      auto r = lookup_ipv4_then_ipv6("v4.test.local", {{server()}, 200ms});
      if (r) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "dnsmasq did not start";
  }
  static void TearDownTestSuite() {
    if (s_pid > 0) {
      ::kill(s_pid, SIGTERM);
      ::waitpid(s_pid, nullptr, 0);
    }
  }
  static std::string server() { return "127.0.0.1:" + std::to_string(s_port); }

  static inline unsigned s_port = 0;
  static inline pid_t s_pid = -1;
};

TEST_F(Dnsmasq, AnswersIpv4FirstAndIpv6OnlyWithoutIpv4) {
  struct Case {
    const char* host;
    bool ipv6;
    const char* first;
  };
  const Case cases[] = {{"v4.test.local", false, "10.1.2.3"},
                        {"both.test.local", false, "10.1.2.4"},
                        {"v6.test.local", true, "fd00::5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = lookup_ipv4_then_ipv6(c.host, {{server()}, 2s});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->front().ipv6, c.ipv6);
    EXPECT_EQ(r->front().text, c.first);
  }
}

TEST_F(Dnsmasq, MissingNameIsNoRecord) {
  auto r = lookup_ipv4_then_ipv6("nope.test.local", {{server()}, 2s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::no_record);
}

TEST(Resolver, SilentServerTimesOut) {
  unsigned port = 0;
  auto held = bind_udp(port);  // bound, never answers
  const auto started = std::chrono::steady_clock::now();
  auto r = lookup_ipv4_then_ipv6("x.test.local", {{"127.0.0.1:" + std::to_string(port)}, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(Resolver, BadServerListFailsToBuild) {
  auto r = lookup_ipv4_then_ipv6("x.test.local", {{"not an address"}, 300ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::build);
}

}  // namespace
}  // namespace quelmar::dns
