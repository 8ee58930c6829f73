/// The async runtime: one io_context driven by a small pool of worker threads, plus the blocking
/// pool that runtime::blocking() uses. Owns both; start/stop/join are for the controlling thread
/// (the main thread), spawn() for any thread. Every task gets a strand of its own: a task and the
/// branches of its races then run one at a time, which Asio's cancellation needs. Build the
/// Runtime before, and destroy it after, the state objects whose primitives tasks wait on.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/limits.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <concepts>
#include <cstddef>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelmar::runtime {

/// max(min_worker_threads, min(max_worker_threads, hardware concurrency)).
std::size_t default_worker_threads() noexcept;

struct RuntimeOptions {
  std::size_t worker_threads = default_worker_threads();
  std::size_t blocking_threads = default_blocking_threads;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  /// Stops and joins; pending tasks are destroyed with the io_context after the blocking pool
  /// has finished the jobs it was given.
  ~Runtime();

  /// Starts the workers; they run until stop(), also while there is nothing to do. Idempotent;
  /// after join() it starts afresh.
  void start();
  /// Makes the workers return as soon as they finish their current handlers; does not wait.
  void stop() noexcept;
  /// Waits for the workers to return. Never call it on a worker thread.
  void join();
  /// After join(): lets the blocking pool finish the jobs it was given, then destroys every
  /// task still pending, on the calling thread. The io_context stays, so the objects still
  /// bound to it (sockets, timers) may be destroyed later, before the Runtime. Nothing runs
  /// on it afterwards.
  void shutdown();

  std::size_t worker_threads() const noexcept { return m_options.worker_threads; }
  asio::io_context& context() noexcept { return m_context; }
  /// True on a worker thread (any thread inside this io_context's run()).
  bool on_worker_thread() noexcept;
  /// A new strand on the io_context.
  asio::any_io_executor make_strand();

  /// Starts the task on a new strand; `token` receives (std::exception_ptr[, T]), e.g.
  /// asio::detached, asio::use_future, or a handler.
  template <class T, class Token>
  auto spawn(asio::awaitable<T> task, Token&& token) {
    return asio::co_spawn(make_strand(), std::move(task), std::forward<Token>(token));
  }

  /// Same for a callable that makes the task; co_spawn keeps the callable (and its captures)
  /// alive until the task ends, which a lambda coroutine called in place would not.
  template <class F, class Token>
  requires std::invocable<F&>
  auto spawn(F&& make_task, Token&& token) {
    return asio::co_spawn(make_strand(), std::forward<F>(make_task), std::forward<Token>(token));
  }

 private:
  // io_context's shutdown (the first half of its destructor) is protected.
  class Context : public asio::io_context {
   public:
    using asio::io_context::shutdown;
  };

  RuntimeOptions m_options;
  Context m_context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
  std::vector<std::thread> m_workers;
};

}  // namespace quelmar::runtime
