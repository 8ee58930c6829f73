/// Races of one step against a stop or a time-out, for coroutines on a strand (Runtime::spawn).
/// The loser is cancelled through its cancellation slot (terminal cancellation), so its pending
/// I/O is aborted; the race returns only after the loser has wound down. A stop that was raised
/// before the step's completion was seen always wins: the stop is checked before the step starts
/// and again after it finishes, and the step's result is dropped then.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelmar::runtime {

enum class Interruption { stopped, timed_out };

/// The step's result, or why it did not finish.
template <class T, class Why = Interruption>
using Raced = tl::expected<T, Why>;

/// Races `step` against `stop_wait`, which completes with a reason once the stop condition holds.
/// `recheck()` returns the reason when the condition holds right now (else std::nullopt); it runs
/// before the step starts and after the step finished, and its reason wins over the step.
template <class T, class Why, class Recheck>
asio::awaitable<Raced<T, Why>> race_with_stop(asio::awaitable<T> step, asio::awaitable<Why> stop_wait,
                                              Recheck recheck) {
  using namespace asio::experimental::awaitable_operators;
  if (std::optional<Why> early = recheck()) co_return tl::unexpected(std::move(*early));
  auto raced = co_await (std::move(step) || std::move(stop_wait));
  if (raced.index() == 1) co_return tl::unexpected(std::move(std::get<1>(raced)));
  if (std::optional<Why> late = recheck()) co_return tl::unexpected(std::move(*late));
  if constexpr (std::is_void_v<T>) {
    co_return Raced<T, Why>{};
  } else {
    co_return Raced<T, Why>{std::move(std::get<0>(raced))};
  }
}

namespace detail {
asio::awaitable<Interruption> stopped_reason(StopToken stop);
}

/// The step's result, or Interruption::stopped.
template <class T>
asio::awaitable<Raced<T>> run_until(asio::awaitable<T> step, StopToken stop) {
  auto stop_wait = detail::stopped_reason(stop);
  // Named, not a temporary: g++ 12 destroys a closure or aggregate temporary twice when it sits
  // in the same full-expression as a co_await.
  auto recheck = [stop]() -> std::optional<Interruption> {
    if (stop.stop_requested()) return Interruption::stopped;
    return std::nullopt;
  };
  co_return co_await race_with_stop(std::move(step), std::move(stop_wait), std::move(recheck));
}

/// The step's result, or Interruption::timed_out once `limit` has passed.
template <class T>
asio::awaitable<Raced<T>> with_timeout(asio::awaitable<T> step, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(step) || timer.async_wait(use_nothrow));
  if (raced.index() == 1) {
    // The timer ends with an error only when the whole race was cancelled from outside.
    if (auto [ec] = std::get<1>(raced); ec) throw boost::system::system_error(ec);
    co_return tl::unexpected(Interruption::timed_out);
  }
  if constexpr (std::is_void_v<T>) {
    co_return Raced<T>{};
  } else {
    co_return Raced<T>{std::move(std::get<0>(raced))};
  }
}

}  // namespace quelmar::runtime
