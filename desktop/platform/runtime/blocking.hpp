/// `co_await runtime::blocking(fn)` runs fn on the blocking pool (separate threads, never the async
/// workers) and resumes the caller on its own executor with fn's result; an exception from fn is
/// rethrown there. Cancelling the wait (a lost race, a stopped task) resumes the caller at once
/// with boost::system::system_error(operation_aborted); fn itself runs to its end on the pool and
/// its result is dropped. The pool belongs to the caller's execution context (Runtime sizes it).
/// `co_await runtime::blocking_map(count, fn, parallel)` runs fn(0) .. fn(count - 1) on at most
/// `parallel` pool threads at once and gives the results in index order.
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelmar::runtime {
namespace detail {

/// One call handed to the blocking pool; the pool job and the awaiting coroutine share it.
class BlockingCall : public WaitHost {
 public:
  /// Hands `call` to the pool of the caller's execution context and waits until it has run.
  static asio::awaitable<void> start(std::shared_ptr<BlockingCall> call);

 protected:
  /// `jobs` pool jobs each call run(); the wait ends once the last of them has returned.
  explicit BlockingCall(std::size_t jobs = 1) : m_jobs(jobs), m_running(jobs) {}
  /// Runs on a pool thread; stores the result or the exception.
  virtual void run() noexcept = 0;

 private:
  bool try_take_locked(std::uint64_t arg) override;
  void finish() noexcept;

  std::size_t m_jobs;
  std::atomic<std::size_t> m_running;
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

/// fn(i) for every i below a count, shared out among a few pool jobs that each take the next
/// index until none is left. The first exception is kept and the remaining indexes skipped.
template <class R, class Fn>
class BlockingBatch final : public BlockingCall {
 public:
  BlockingBatch(std::size_t count, std::size_t jobs, Fn fn) : BlockingCall(jobs), m_fn(std::move(fn)), m_slots(count) {}

  std::vector<R> take() {
    if (m_error) std::rethrow_exception(m_error);
    std::vector<R> out;
    out.reserve(m_slots.size());
    for (auto& slot : m_slots) out.push_back(std::move(*slot));
    return out;
  }

 private:
  void run() noexcept override {
    for (;;) {
      const std::size_t i = m_next.fetch_add(1);
      if (i >= m_slots.size() || m_failed.load()) return;
      try {
        m_slots[i].emplace(m_fn(i));
      } catch (...) {
        if (!m_failed.exchange(true)) m_error = std::current_exception();
        return;
      }
    }
  }

  Fn m_fn;
  std::vector<std::optional<R>> m_slots;
  std::atomic<std::size_t> m_next{0};
  std::atomic<bool> m_failed{false};
  std::exception_ptr m_error;  // written once, by the job that set m_failed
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

/// fn(0) .. fn(count - 1) on the blocking pool, at most `parallel` (at least one) at a time, the
/// results in index order. fn runs on several threads at once: it must not share unguarded
/// state between indexes. An exception from any call is rethrown here once the jobs have
/// ended; cancelling the wait behaves as it does for blocking(). The same naming rule applies.
template <class Fn>
asio::awaitable<std::vector<std::invoke_result_t<Fn&, std::size_t>>> blocking_map(std::size_t count, Fn fn,
                                                                                  std::size_t parallel) {
  using R = std::invoke_result_t<Fn&, std::size_t>;
  if (count == 0) co_return std::vector<R>{};
  const std::size_t jobs = std::max<std::size_t>(1, std::min(count, parallel));
  auto call = std::make_shared<detail::BlockingBatch<R, Fn>>(count, jobs, std::move(fn));
  co_await detail::BlockingCall::start(call);
  co_return call->take();
}

}  // namespace quelmar::runtime
