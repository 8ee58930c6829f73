// Clients that try to shut out a loopback relay, for the relays' tests: idle connections that
// never send a byte, from several loopback source addresses, and a flood of them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxies/proxy_security.hpp"

namespace quelmar::test_support {

/// `count` connections to 127.0.0.1:`port` from the source address `from` that send nothing.
inline void open_idle(boost::asio::io_context& io, std::vector<boost::asio::ip::tcp::socket>& into,
                      const std::string& from, std::uint16_t port, int count) {
  using boost::asio::ip::tcp;
  const tcp::endpoint relay(boost::asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    tcp::socket socket(io, tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    socket.connect(relay);
    into.push_back(std::move(socket));
  }
}

/// 32 idle connections from 127.0.0.1 (the user's own address's whole share) and 128 spread
/// over 127.0.0.2 to 127.0.0.5 (the relay's whole share).
inline std::vector<boost::asio::ip::tcp::socket> shut_out_attempt(boost::asio::io_context& io, std::uint16_t port) {
  std::vector<boost::asio::ip::tcp::socket> idle;
  open_idle(io, idle, "127.0.0.1", port, 32);
  for (int a = 2; a <= 5; ++a) open_idle(io, idle, "127.0.0." + std::to_string(a), port, 32);
  return idle;
}

/// Polls until `done` holds; false after 20 s, which only a broken relay takes.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{20};
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  return true;
}

/// The shut-out attempt, once the relay holds it: the quiet pool of its IPv4 listener is full.
/// Empty when the pool never filled.
inline std::vector<boost::asio::ip::tcp::socket> fill_handshake_pool(boost::asio::io_context& io, std::uint16_t port,
                                                                     const proxy_security::ConnectionBudget& budget) {
  auto idle = shut_out_attempt(io, port);
  if (!eventually([&] { return budget.quiet() == proxy_security::ConnectionBudget::quiet_limit; })) idle.clear();
  return idle;
}

/// A thread that opens connections to 127.0.0.1:`port` as fast as it can until destroyed, from
/// 127.0.0.1 to 127.0.0.100 in turn, never sending a byte; it keeps the newest 2,000 open.
class Flood {
 public:
  explicit Flood(std::uint16_t port) : m_thread([this, port] { run(port); }) {}
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() {
    m_stop = true;
    m_thread.join();
  }
  [[nodiscard]] std::size_t opened() const { return m_opened.load(); }

 private:
  void run(std::uint16_t port) {
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(port);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::deque<int> held;
    for (unsigned source = 1; !m_stop; source = source == 100 ? 1 : source + 1) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | source);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            (::connect(fd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0 || errno == EINPROGRESS)) {
          m_opened.fetch_add(1);
        }
        held.push_back(fd);
      }
      if (held.size() > 2000 || (fd < 0 && !held.empty())) {
        ::close(held.front());
        held.pop_front();
      }
    }
    for (const int fd : held) ::close(fd);
  }

  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_opened{0};
  std::thread m_thread;
};

}  // namespace quelmar::test_support
