// The accept loop both loopback relays run on each of their listeners. It accepts as fast as
// connections arrive, whatever the pools hold. A connection that has not sent a byte waits in
// the listener's quiet pool (on the listener's strand, without a task); once its first bytes
// are there it enters the relay's handshake pool and is served as a task of its own. On the
// stop signal the loop waits for every task before it closes the listener. Until its
// credential checked out, a connection runs under until_authenticated.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxies/proxy_security.hpp"
#include "runtime/race.hpp"
#include "runtime/stop.hpp"

namespace quelmar::relay_listener {

/// One admitted connection's task and the executor it runs on.
struct Served {
  boost::asio::awaitable<void> task;
  boost::asio::any_io_executor where;
};

struct Listener {
  std::string_view log_target;
  std::string label;  // names the listener in the log lines
  std::shared_ptr<proxy_security::ConnectionBudget> budget;
  runtime::StopToken stop;
  /// The log line whose words differ between the relays.
  std::function<void()> log_accept_failed;
  /// The task serving one accepted connection, which waits in the handshake pool until it
  /// calls `authenticated()`; `strand` is a fresh strand of the loop's executor.
  std::function<Served(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer,
                       proxy_security::PendingConnection, boost::asio::any_io_executor strand)>
      serve;
  /// How long a connection may take, from its accept, to present its credential; a silent one
  /// is closed once this has passed.
  std::chrono::steady_clock::duration handshake_limit = proxy_security::ConnectionBudget::handshake_time_limit;
};

/// Runs on the acceptor's executor, which must be a strand of its own (fresh_strand).
boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Listener listener);

/// A new strand straight on the io_context under `executor`, so that work on it never queues
/// behind `executor` itself even when that is a strand.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& executor);

/// A listening socket on `endpoint` (an IPv6 one takes IPv6 only), with SO_REUSEADDR when
/// asked; null and the reason in `ec` when it cannot be had.
std::shared_ptr<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                                              const boost::asio::ip::tcp::endpoint& endpoint,
                                                              bool reuse_address, boost::system::error_code& ec);

/// The part of a connection before its credential checked out: `step`'s result, or
/// timed_out once `limit` has passed since the connection was accepted, or stopped once newer
/// connections pushed it out.
template <class T>
boost::asio::awaitable<runtime::Raced<T>> until_authenticated(
    boost::asio::awaitable<T> step, const proxy_security::PendingConnection& pending,
    std::chrono::steady_clock::duration limit = proxy_security::ConnectionBudget::handshake_time_limit) {
  const auto spent = std::chrono::steady_clock::now() - pending.accepted();
  const auto left = std::max(limit - spent, std::chrono::steady_clock::duration::zero());
  auto limited = runtime::with_timeout(std::move(step), left);
  auto raced = co_await runtime::run_until(std::move(limited), pending.pushed_out());
  if (!raced) co_return tl::unexpected(raced.error());
  co_return std::move(*raced);
}

}  // namespace quelmar::relay_listener
