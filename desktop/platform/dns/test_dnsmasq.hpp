/// Test support: dnsmasq on a free loopback port, answering only for *.test.local from a
/// fixed table (no upstream, so other names are refused and missing ones are NXDOMAIN).
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "dns/resolver.hpp"

extern char** environ;

namespace quelmar::dns::testing {

/// A loopback UDP socket on a free port; the port is written to `port`.
inline UniqueFd bind_udp(unsigned& port) {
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

class Dnsmasq {
 public:
  /// `addresses`: "name/address" pairs, as dnsmasq's --address takes them.
  explicit Dnsmasq(const std::vector<std::string>& addresses) {
    // dnsmasq listens on UDP and TCP and exits when either port is taken; ports probed free can
    // be taken again before it binds them while other tests open connections, so it gets a few.
    for (int attempt = 0; attempt < 5 && !m_ready; ++attempt) start(addresses);
  }
  ~Dnsmasq() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  [[nodiscard]] bool ready() const { return m_ready; }
  [[nodiscard]] std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  /// A port free for both UDP and TCP on loopback when it was probed.
  static unsigned free_port() {
    for (;;) {
      unsigned port = 0;
      auto udp = bind_udp(port);
      UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
    }
  }

  void start(const std::vector<std::string>& addresses) {
    m_port = free_port();
    std::vector<std::string> args{
        "dnsmasq",     "--keep-in-foreground", "--conf-file=/dev/null",      "--no-resolv",
        "--no-hosts",  "--bind-interfaces",    "--listen-address=127.0.0.1", "--port=" + std::to_string(m_port),
        "--pid-file=", "--user=root",          "--local=/test.local/"};
    for (const auto& a : addresses) args.push_back("--address=/" + a);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&m_pid, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) {
      m_pid = -1;
      return;
    }
    using namespace std::chrono_literals;
    for (int i = 0; i < 100; ++i) {
      auto r = lookup_ipv4_then_ipv6("probe.test.local", {{server()}, 200ms});
      m_ready = r || r.error().kind == FailureKind::no_record;
      if (m_ready) return;
      if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {  // it could not bind the port
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  unsigned m_port = 0;
  pid_t m_pid = -1;
  bool m_ready = false;
};

}  // namespace quelmar::dns::testing
