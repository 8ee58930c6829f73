/// Test helpers shared by the client's integration tests: running one coroutine to its
/// end on a private io_context, and a client configuration that trusts a fake server.
/// Test code only; each helper runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/http_client.hpp"
#include "server.hpp"

namespace quelmar::net::testing {

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    out.emplace(std::move(value));
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline HttpClientConfig config_for(const fake_apiserver::FakeApiServer& server) {
  HttpClientConfig c;
  c.origin.scheme = "https";
  c.origin.host = "127.0.0.1";
  c.origin.port = server.port();
  c.tls.ca_pem = server.ca().cert_pem();
  c.timeouts.connect = std::chrono::seconds{5};
  c.timeouts.read = std::chrono::seconds{5};
  return c;
}

/// A loopback port that refuses connections for as long as the test runs: the socket is bound
/// but never listens, so no test running beside this one can be handed the same port.
inline std::uint16_t closed_port() {
  static boost::asio::io_context io;
  static std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held;
  auto socket = std::make_unique<boost::asio::ip::tcp::socket>(io, boost::asio::ip::tcp::v4());
  socket->bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = socket->local_endpoint().port();
  held.push_back(std::move(socket));
  return port;
}

inline HttpRequest get(std::string target, Headers headers = {}) {
  HttpRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

}  // namespace quelmar::net::testing
