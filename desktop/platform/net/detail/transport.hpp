/// Internal to platform/net (never included outside it): the stream types a connection
/// is made of, the deadline race used by every I/O step, and the connect entry point
/// shared by the connector and the HTTP translation units.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.hpp"
#include "runtime/race.hpp"

namespace quelmar::net::detail {

namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsOverTcp = ssl::stream<tcp::socket>;
using TlsOverTls = ssl::stream<TlsOverTcp>;
using Transport = std::variant<tcp::socket, TlsOverTcp, TlsOverTls>;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

/// A connected transport with the TLS contexts it needs kept alive.
struct Connected {
  std::unique_ptr<Transport> stream;
  std::shared_ptr<ssl::context> tls_context;
  std::shared_ptr<ssl::context> proxy_tls_context;
};

/// Runs `op` unless the deadline passes first (then the op is cancelled and the result
/// is empty). Callers check the coroutine's cancellation state before reading an empty
/// result as a time-out.
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> op, std::optional<Clock::time_point> deadline) {
  if (!deadline) co_return std::optional<T>(co_await std::move(op));
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto result = co_await runtime::first_of(std::move(op), timer.async_wait(use_nothrow));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

inline asio::awaitable<bool> is_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

inline tcp::socket::lowest_layer_type& lowest_layer(Transport& t) {
  return std::visit([](auto& s) -> tcp::socket::lowest_layer_type& { return s.lowest_layer(); }, t);
}

/// The client's TLS context for a target (trust, client identity); errors are
/// configuration errors.
Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsConfig& tls);

/// Name lookup, TCP connect, proxy tunnel and TLS handshake for the configured origin,
/// all within the connect time-out. Errors carry the full chain, beginning with
/// "client error (Connect)".
asio::awaitable<Result<Connected>> connect(const HttpClientConfig& config,
                                           const std::shared_ptr<ssl::context>& tls_context);

}  // namespace quelmar::net::detail
