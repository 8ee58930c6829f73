/// `co_await runtime::blocking(fn)` runs fn on the blocking pool (separate threads, never the async
/// workers) and resumes the caller on its own executor with fn's result; an exception from fn is
/// rethrown there. Cancelling the wait (a lost race, a stopped task) resumes the caller at once
/// with boost::system::system_error(operation_aborted); fn itself runs to its end on the pool and
/// its result is dropped. The pool belongs to the caller's execution context (Runtime sizes it).
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace quelmar::runtime {
namespace detail {

/// One call handed to the blocking pool; the pool job and the awaiting coroutine share it.
class BlockingCall : public WaitHost {
 public:
  /// Hands `call` to the pool of the caller's execution context and waits until it has run.
  static asio::awaitable<void> start(std::shared_ptr<BlockingCall> call);

 protected:
  BlockingCall() = default;
  /// Runs on a pool thread; stores the result or the exception.
  virtual void run() noexcept = 0;

 private:
  bool try_take_locked(std::uint64_t arg) override;
  void finish() noexcept;

  bool m_done = false;
};

template <class R, class Fn>
class BlockingCallFor final : public BlockingCall {
 public:
  explicit BlockingCallFor(Fn fn) : m_fn(std::move(fn)) {}

  R take() {
    if (m_error) std::rethrow_exception(m_error);
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return std::move(*m_value);
    }
  }

 private:
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        m_fn();
      } else {
        m_value.emplace(m_fn());
      }
    } catch (...) {
      m_error = std::current_exception();
    }
  }

  struct Nothing {};
  Fn m_fn;
  std::optional<std::conditional_t<std::is_void_v<R>, Nothing, R>> m_value;
  std::exception_ptr m_error;
};

/// Registers the blocking pool of `context` with `threads` threads; later calls change nothing.
void install_blocking_pool(asio::execution_context& context, std::size_t threads);

}  // namespace detail

/// Name a lambda that captures by value before awaiting it:
///   auto read = [path] { return read_file(path); };
///   auto text = co_await runtime::blocking(std::move(read));
/// g++ 12 destroys a closure or aggregate temporary twice when it sits in the same
/// full-expression as a co_await, so `co_await blocking([path] {...})` frees `path` twice.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto call = std::make_shared<detail::BlockingCallFor<R, Fn>>(std::move(fn));
  co_await detail::BlockingCall::start(call);
  co_return call->take();
}

}  // namespace quelmar::runtime
