#include "proxies/relay_listener.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::relay_listener {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, Listener listener) {
  auto connections = std::make_shared<runtime::TaskCount>();
  const auto executor = co_await asio::this_coro::executor;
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
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;
    auto pending = listener.budget->admit(peer.address());
    connections->running.fetch_add(1);
    auto served = listener.serve(std::move(socket), peer, std::move(pending), asio::make_strand(executor));
    asio::co_spawn(served.where, std::move(served.task),
                   [connections, target = listener.log_target, label = listener.label](std::exception_ptr failed) {
                     if (failed) log::warn(target, "{} connection task ended unexpectedly: exception", label);
                     connections->finished();
                   });
  }
  log::info(listener.log_target, "{} shutdown signal received", listener.label);
  co_await connections->all_finished();
  log::info(listener.log_target, "{} stopped", listener.label);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

std::shared_ptr<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                             bool reuse_address, boost::system::error_code& ec) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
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
