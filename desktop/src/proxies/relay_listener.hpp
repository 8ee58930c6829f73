// The accept loop both loopback relays run on each of their listeners: every connection is
// admitted by the relays' connection budget, served as a task of its own, and on the stop
// signal the loop waits for every task before it closes the listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxies/proxy_security.hpp"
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
  /// The two log lines whose words differ between the relays.
  std::function<void()> log_accept_failed;
  std::function<void(const boost::asio::ip::tcp::endpoint& peer)> log_rejected;
  /// The task serving one admitted connection; `strand` is a fresh strand of the loop's executor.
  std::function<Served(boost::asio::ip::tcp::socket, const boost::asio::ip::tcp::endpoint& peer,
                       proxy_security::ConnectionPermit, boost::asio::any_io_executor strand)>
      serve;
};

boost::asio::awaitable<void> accept_loop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor, Listener listener);

}  // namespace quelmar::relay_listener
