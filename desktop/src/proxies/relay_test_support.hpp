// Clients that try to shut out a loopback relay, for the relays' tests: idle connections that
// never send a byte, from several loopback source addresses.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxies/proxy_security.hpp"

namespace quelmar::relay_testing {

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

}  // namespace quelmar::relay_testing
