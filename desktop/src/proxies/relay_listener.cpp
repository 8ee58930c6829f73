/*
 * Accepts connections for a relay and spawns a task for each one that has sent something, while
 * silent ones wait in a bounded pool. accept_loop passes each accepted socket to QuietPool::add;
 * from there it reaches the `start` lambda, at once or when woke() sees its first byte, or it is
 * closed. `start` admits the connection to the shared ConnectionBudget and spawns the task on the
 * executor that listener.serve names. The pool has no lock, so its methods must all run on the
 * strand accept_loop runs on. bind_listener and fresh_strand supply the acceptor and its strand.
 */
#include "proxies/relay_listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::relay_listener {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

/// Connections taken from the backlog in one go before other work of the listener's strand
/// (quiet connections that spoke, their expiry) gets its turn.
constexpr std::size_t accept_batch = 64;

enum class Arrived { bytes, nothing, closed };

/// What a connection has sent so far, without taking it: bytes, nothing yet, or its end.
Arrived arrived(tcp::socket& socket) {
  boost::system::error_code ec;
  // available() gives 0 both for an idle connection and for one the peer has ended. The one-byte
  // peek below tells them apart: recv returns 0 at the end of the stream, but fails with EAGAIN
  // while the connection is open and silent.
  if (socket.available(ec) > 0 && !ec) return Arrived::bytes;
  char byte = 0;
  const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Arrived::bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Arrived::nothing;
  return Arrived::closed;
}

/// The listener's accepted connections that have not sent a byte yet. Everything runs on the
/// listener's strand, which owns these sockets. A connection whose first bytes arrive is handed
/// on to `start`; one that stays silent past the handshake limit is closed; when the pool is
/// full, the oldest silent one is closed to make room (one whose bytes arrived meanwhile is
/// handed on instead), so a flood of silent connections only ever pushes out its own kind.
class QuietPool : public std::enable_shared_from_this<QuietPool> {
 public:
  using Start = std::function<void(tcp::socket, const tcp::endpoint&, Clock::time_point)>;

  QuietPool(const asio::any_io_executor& strand, std::shared_ptr<proxy_security::ConnectionBudget> budget,
            Clock::duration limit, Start start)
      : m_timer(strand), m_budget(std::move(budget)), m_limit(limit), m_start(std::move(start)) {}

  void add(tcp::socket socket, const tcp::endpoint& peer) {
    if (m_closed) return;
    const auto now = Clock::now();
    switch (arrived(socket)) {
      case Arrived::bytes: m_start(std::move(socket), peer, now); return;
      case Arrived::closed: return;
      case Arrived::nothing: break;
    }
    // Each pass erases one entry, handed on or dropped, so the loop ends with room for the
    // newcomer and the pool never exceeds quiet_limit.
    while (m_quiet.size() >= proxy_security::ConnectionBudget::quiet_limit) {
      auto oldest = m_quiet.begin();
      if (arrived(oldest->second.socket) == Arrived::bytes) {
        hand_on(oldest);
      } else {
        drop(oldest);
      }
    }
    // Ids only grow, so the map's order is the order of acceptance and begin() is also the first
    // to expire. Handlers keep the id, not an iterator, because the entry may be gone when they
    // run.
    const auto id = m_next++;
    auto& entry = m_quiet.emplace(id, Quiet{std::move(socket), peer, now}).first->second;
    m_budget->quiet_entered();
    entry.socket.async_wait(tcp::socket::wait_read,
                            [self = shared_from_this(), id](const boost::system::error_code&) { self->woke(id); });
    arm();
  }

  void close_all() {
    m_closed = true;
    while (!m_quiet.empty()) drop(m_quiet.begin());
    m_timer.cancel();
  }

 private:
  struct Quiet {
    tcp::socket socket;
    tcp::endpoint peer;
    Clock::time_point accepted;
  };
  using Entry = std::map<std::uint64_t, Quiet>::iterator;

  void woke(std::uint64_t id) {
    auto it = m_quiet.find(id);
    if (it == m_quiet.end()) return;  // closed meanwhile
    switch (arrived(it->second.socket)) {
      case Arrived::bytes: hand_on(it); return;
      case Arrived::closed:
        drop(it);  // gone without a byte: nothing to serve, nothing to log
        return;
      case Arrived::nothing:
        it->second.socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), id](
                                                                 const boost::system::error_code&) { self->woke(id); });
        return;
    }
  }

  // The entry leaves the map and the quiet count before m_start runs. When add() makes room this
  // way, the entry's read wait is still pending; woke() later finds no such id and returns.
  void hand_on(Entry it) {
    Quiet quiet = std::move(it->second);
    m_quiet.erase(it);
    m_budget->quiet_left();
    if (!m_closed) m_start(std::move(quiet.socket), quiet.peer, quiet.accepted);
  }

  void drop(Entry it) {
    boost::system::error_code ignored;
    it->second.socket.close(ignored);
    m_quiet.erase(it);
    m_budget->quiet_left();
  }

  // One timer wait serves the whole pool, set for the oldest entry. With a limit of 10 s and
  // entries accepted at 0 s and 4 s, it is set for 10 s; if the first entry left at 3 s, expire()
  // drops nothing at 10 s and arms again for 14 s.
  void arm() {
    if (m_armed || m_closed || m_quiet.empty()) return;
    m_armed = true;
    m_timer.expires_at(m_quiet.begin()->second.accepted + m_limit);
    m_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->expire(); });
  }

  void expire() {
    m_armed = false;
    if (m_closed) return;
    const auto now = Clock::now();
    while (!m_quiet.empty() && m_quiet.begin()->second.accepted + m_limit <= now) drop(m_quiet.begin());
    arm();
  }

  std::map<std::uint64_t, Quiet> m_quiet;  // oldest first
  std::uint64_t m_next = 0;
  asio::steady_timer m_timer;
  bool m_armed = false;
  bool m_closed = false;
  std::shared_ptr<proxy_security::ConnectionBudget> m_budget;
  Clock::duration m_limit;
  Start m_start;
};

}  // namespace

// Unwraps a strand of an io_context to the context's own executor before making the new strand. An
// executor of another type is wrapped as it is.
asio::any_io_executor fresh_strand(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
  return asio::make_strand(executor);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Listener listener) {
  auto connections = std::make_shared<runtime::TaskCount>();
  const auto executor = co_await asio::this_coro::executor;
  // `listener` is captured by reference and lives in this coroutine's frame. Pool handlers can run
  // after the frame is gone, and close_all() keeps them from calling this lambda then. The running
  // count goes up before co_spawn, so all_finished() cannot miss a task that has yet to begin.
  auto start = [&listener, connections, executor](tcp::socket socket, const tcp::endpoint& peer,
                                                  Clock::time_point accepted) {
    auto pending = listener.budget->admit(peer.address(), accepted);
    connections->running.fetch_add(1);
    auto served = listener.serve(std::move(socket), peer, std::move(pending), fresh_strand(executor));
    asio::co_spawn(served.where, std::move(served.task),
                   [connections, target = listener.log_target, label = listener.label](std::exception_ptr failed) {
                     if (failed) log::warn(target, "{} connection task ended unexpectedly: exception", label);
                     connections->finished();
                   });
  };
  auto quiet = std::make_shared<QuietPool>(executor, listener.budget, listener.handshake_limit, start);
  auto take = [&](tcp::socket socket) {
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec) quiet->add(std::move(socket), peer);
  };
  boost::system::error_code nb_ec;
  // The batch loop below calls the synchronous accept, which would block the thread on an empty
  // backlog. In non-blocking mode it fails instead and ends the batch; if the mode cannot be set,
  // the batch is skipped.
  acceptor->non_blocking(true, nb_ec);
  for (;;) {
    auto accepting = acceptor->async_accept(runtime::use_nothrow);
    auto accepted = co_await runtime::run_until(std::move(accepting), listener.stop);
    if (!accepted) break;
    auto [ec, socket] = std::move(*accepted);
    if (ec) {
      if (listener.stop.stop_requested() || !acceptor->is_open()) break;
      listener.log_accept_failed();
      continue;
    }
    take(std::move(socket));
    // Whatever else waits in the backlog, without a trip through the reactor for each.
    for (std::size_t i = 1; !nb_ec && i < accept_batch && !listener.stop.stop_requested(); ++i) {
      boost::system::error_code more_ec;
      tcp::socket more = acceptor->accept(more_ec);
      if (more_ec) break;
      take(std::move(more));
    }
  }
  // The pool is closed first, so that no further task can start while the running ones are
  // awaited.
  quiet->close_all();
  log::info(listener.log_target, "{} shutdown signal received", listener.label);
  co_await connections->all_finished();
  log::info(listener.log_target, "{} stopped", listener.label);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

std::shared_ptr<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                             bool reuse_address, boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  // Every step runs only while `ec` is clear, so the caller gets the reason of the first failure.
  // Both options have to be set before bind to take effect on it.
  ec.clear();
  acceptor->open(endpoint.protocol(), ec);
  if (!ec && reuse_address) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  return acceptor;
}

}  // namespace quelmar::relay_listener
