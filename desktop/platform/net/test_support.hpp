/// Test helpers shared by the client's integration tests: running one coroutine to its
/// end on a private io_context, and a client configuration that trusts a fake server.
/// Test code only; each helper runs on the calling thread.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

inline HttpRequest get(std::string target, Headers headers = {}) {
  HttpRequest r;
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

}  // namespace quelmar::net::testing
