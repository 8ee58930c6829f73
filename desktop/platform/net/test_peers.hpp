/// Test support: the real proxies the client's integration tests start on loopback
/// (tinyproxy for HTTP CONNECT, microsocks for SOCKS5 with user and password), each on a
/// free port and stopped by its own pid when the object goes. A missing program leaves
/// ready() false, which the tests report as a failure. Test code only; test thread.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "testing/test_support.hpp"

namespace quelmar::net::testing {

inline std::optional<std::string> find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
  }
  return false;
}

/// A program we started, with its output sent to /dev/null.
class Peer {
 public:
  Peer(const std::string& program, std::vector<std::string> args) {
    auto path = find_program(program);
    if (!path) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      std::vector<char*> argv;
      argv.push_back(path->data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execv(path->c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Peer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  [[nodiscard]] bool started() const { return m_pid > 0; }

 private:
  pid_t m_pid = -1;
};

/// tinyproxy with `extra` configuration lines ("BasicAuth user pw", "ConnectPort 443").
class TinyProxy {
 public:
  explicit TinyProxy(const std::string& extra) {
    std::ofstream(m_dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                            << "LogLevel Critical\nMaxClients 20\n"
                                            << extra;
    m_peer =
        std::make_unique<Peer>("tinyproxy", std::vector<std::string>{"-d", "-c", (m_dir / "tinyproxy.conf").string()});
  }
  ~TinyProxy() { m_peer.reset(); }
  [[nodiscard]] bool ready() const { return m_peer->started() && wait_for_port(port); }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  const std::uint16_t port = unused_port();

 private:
  test_support::TempDir m_dir;
  std::unique_ptr<Peer> m_peer;
};

/// microsocks that demands `user` and `password` (RFC 1929).
class MicroSocks {
 public:
  MicroSocks(const std::string& user, const std::string& password)
      : m_peer("microsocks", {"-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password}) {}
  [[nodiscard]] bool ready() const { return m_peer.started() && wait_for_port(port); }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  const std::uint16_t port = unused_port();

 private:
  Peer m_peer;
};

}  // namespace quelmar::net::testing
