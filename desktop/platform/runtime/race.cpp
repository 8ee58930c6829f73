/*
 * Runs two coroutines side by side with Asio's && and || operators, and wraps timer and stop waits
 * as steps for such races.
 */
#include "runtime/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <tuple>

namespace quelmar::runtime {

asio::awaitable<void> both_of(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(first) && std::move(second));
}

namespace detail {

asio::awaitable<std::size_t> first_to_finish(asio::awaitable<void> first, asio::awaitable<void> second) {
  using namespace asio::experimental::awaitable_operators;
  auto won = co_await (std::move(first) || std::move(second));
  // Both alternatives are std::monostate, so only the index tells the sides apart: 0 for first, 1
  // for second.
  co_return won.index();
}

// Both references must outlive this coroutine; with_timeout keeps the timer and the error in its
// own frame.
asio::awaitable<void> wait_for(asio::steady_timer& timer, boost::system::error_code& error) {
  std::tie(error) = co_await timer.async_wait(use_nothrow);
}

asio::awaitable<Interruption> stopped_reason(StopToken stop) {
  co_await stop.wait();
  co_return Interruption::stopped;
}

}  // namespace detail
}  // namespace quelmar::runtime
