/// Races of one step against another, a stop or a time-out, for coroutines on a strand
/// (Runtime::spawn). The loser is cancelled through its cancellation slot (terminal
/// cancellation), so its pending I/O is aborted; the race returns only after the loser has wound
/// down. A stop that was raised before the step's completion was seen always wins: the stop is
/// checked before the step starts and again after it finishes, and the step's result is dropped
/// then.
///
/// The two-sided machinery (a parallel group, each side spawned as a coroutine of its own) is
/// compiled once, in race.cpp, over steps that return nothing; a typed step is wrapped in a small
/// coroutine that keeps its result. Asio's awaitable operators would compile that machinery again
/// for every pair of result types in every source that races.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/stop.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelmar::runtime {

enum class Interruption { stopped, timed_out };

/// What a raced step leaves: its result, or std::monostate for a step that returns nothing.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

/// Runs both steps side by side until one of them finishes without an exception, cancels the
/// other and waits for it; returns 0 or 1 for the side that won. When the first to finish threw,
/// the other may still win; when both threw, the first one's exception propagates (wrapped in
/// asio::experimental::multiple_exceptions).
asio::awaitable<std::size_t> first_to_finish(asio::awaitable<void> first, asio::awaitable<void> second);

template <class T>
asio::awaitable<void> keep_outcome(asio::awaitable<T> step, std::optional<T>& into) {
  into.emplace(co_await std::move(step));
}

/// A step that returns nothing needs no wrapper; its outcome is only read once it has won.
inline asio::awaitable<void> keep_outcome(asio::awaitable<void> step, std::optional<std::monostate>& into) {
  into.emplace();
  return step;
}

}  // namespace detail

/// `first || second`: the outcome of the step that finished first without an exception, at the
/// index of its side; the other step is cancelled and has wound down when this returns.
template <class A, class B>
asio::awaitable<std::variant<Outcome<A>, Outcome<B>>> first_of(asio::awaitable<A> first, asio::awaitable<B> second) {
  using Either = std::variant<Outcome<A>, Outcome<B>>;
  std::optional<Outcome<A>> first_outcome;
  std::optional<Outcome<B>> second_outcome;
  auto first_side = detail::keep_outcome(std::move(first), first_outcome);
  auto second_side = detail::keep_outcome(std::move(second), second_outcome);
  const std::size_t won = co_await detail::first_to_finish(std::move(first_side), std::move(second_side));
  if (won == 0) co_return Either{std::in_place_index<0>, std::move(*first_outcome)};
  co_return Either{std::in_place_index<1>, std::move(*second_outcome)};
}

/// `first && second`: runs both steps side by side until both have finished. When one throws,
/// the other is cancelled and awaited, and the exception propagates (wrapped in
/// asio::experimental::multiple_exceptions when both threw).
asio::awaitable<void> both_of(asio::awaitable<void> first, asio::awaitable<void> second);

/// The step's result, or why it did not finish.
template <class T, class Why = Interruption>
using Raced = tl::expected<T, Why>;

/// Races `step` against `stop_wait`, which completes with a reason once the stop condition holds.
/// `recheck()` returns the reason when the condition holds right now (else std::nullopt); it runs
/// before the step starts and after the step finished, and its reason wins over the step.
template <class T, class Why, class Recheck>
asio::awaitable<Raced<T, Why>> race_with_stop(asio::awaitable<T> step, asio::awaitable<Why> stop_wait,
                                              Recheck recheck) {
  if (std::optional<Why> early = recheck()) co_return tl::unexpected(std::move(*early));
  // The two sides straight to the compiled race, not through first_of: one coroutine less for
  // every step type.
  std::optional<Outcome<T>> outcome;
  std::optional<Why> reason;
  auto step_side = detail::keep_outcome(std::move(step), outcome);
  auto stop_side = detail::keep_outcome(std::move(stop_wait), reason);
  if (co_await detail::first_to_finish(std::move(step_side), std::move(stop_side)) == 1) {
    co_return tl::unexpected(std::move(*reason));
  }
  if (std::optional<Why> late = recheck()) co_return tl::unexpected(std::move(*late));
  if constexpr (std::is_void_v<T>) {
    co_return Raced<T, Why>{};
  } else {
    co_return Raced<T, Why>{std::move(*outcome)};
  }
}

namespace detail {
asio::awaitable<Interruption> stopped_reason(StopToken stop);
/// Waits for `timer`; its error (the wait was cancelled) goes to `error` instead of being thrown.
asio::awaitable<void> wait_for(asio::steady_timer& timer, boost::system::error_code& error);
}  // namespace detail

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
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  std::optional<Outcome<T>> outcome;
  boost::system::error_code timer_error;
  auto step_side = detail::keep_outcome(std::move(step), outcome);
  auto timer_side = detail::wait_for(timer, timer_error);
  if (co_await detail::first_to_finish(std::move(step_side), std::move(timer_side)) == 1) {
    // The timer ends with an error only when the whole race was cancelled from outside.
    if (timer_error) throw boost::system::system_error(timer_error);
    co_return tl::unexpected(Interruption::timed_out);
  }
  if constexpr (std::is_void_v<T>) {
    co_return Raced<T>{};
  } else {
    co_return Raced<T>{std::move(*outcome)};
  }
}

}  // namespace quelmar::runtime
