/// Helpers for the runtime's own tests: a started Runtime, waits with a deadline (a broken
/// primitive fails a test instead of hanging it) and small coroutine tools.
/// Tests call them from the test thread; the tasks run on the Runtime's workers.
#pragma once

#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace quelmar::runtime::testing {

/// Only a hung test ever waits this long.
inline constexpr auto test_deadline = std::chrono::seconds{20};
/// A time-out meant to expire: the awaited event must not come at all.
inline constexpr auto brief_timeout = std::chrono::milliseconds{5};
/// A time-out meant not to expire: the awaited event is due at once.
inline constexpr auto generous_timeout = std::chrono::seconds{10};
/// A timer that only cancellation ends.
inline constexpr auto never = std::chrono::hours{1};

template <class T>
T await_future(std::future<T>& future) {
  if (future.wait_for(test_deadline) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still references the test's locals
  }
  return future.get();
}

template <class T>
void await_all(std::vector<std::future<T>>& futures) {
  for (auto& future : futures) await_future(future);
}

/// True when the executor is a strand that runs on this thread now.
inline bool on_strand(const asio::any_io_executor& executor) {
  const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>();
  return strand != nullptr && strand->running_in_this_thread();
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() { rt.start(); }

  /// Runs the task on a strand of its own and waits for its result.
  template <class F>
  auto run(F&& make_task) {
    auto future = rt.spawn(std::forward<F>(make_task), asio::use_future);
    return await_future(future);
  }

  Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
};

}  // namespace quelmar::runtime::testing

namespace quelmar::runtime::testing {

/// Why a race did not give the step's result; nothing when it did.
template <class T, class Why>
std::optional<Why> interruption(const tl::expected<T, Why>& raced) {
  if (raced) return std::nullopt;
  return raced.error();
}

/// Names the cases of a parameterised test after their `name` field.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& param_info) const {
    return param_info.param.name;
  }
};

/// Lets every handler already queued on the caller's strand run first.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

/// Runs make_task() and hands back how it ended: no error, or the code of the system_error it
/// threw (a cancelled wait throws operation_aborted). The exception stays on the task's side:
/// handing it across threads through a future trips ThreadSanitizer inside libstdc++.
template <class F>
asio::awaitable<boost::system::error_code> ending_of(F make_task) {
  boost::system::error_code ended;
  try {
    co_await make_task();
  } catch (const boost::system::system_error& error) {
    ended = error.code();
  }
  co_return ended;
}

}  // namespace quelmar::runtime::testing
