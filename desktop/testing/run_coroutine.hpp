/// Runs a coroutine on a strand of a test's runtime and waits for it within a deadline, so
/// a test whose coroutine never completes fails with a message instead of hanging the run.
/// Test code only.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quelmar::test_support {

inline constexpr auto coroutine_deadline = std::chrono::seconds{60};

/// Starts the coroutine `make()` returns without waiting; the future carries its result.
template <class Make>
auto start_coroutine(const boost::asio::any_io_executor& executor, Make make) {
  return boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(make), boost::asio::use_future);
}

/// Waits for a started coroutine; past the deadline the test binary stops with a message
/// (the coroutine still holds the test's state, so the test cannot go on without it).
template <class Future>
auto wait_for_coroutine(Future future, std::chrono::milliseconds deadline = coroutine_deadline) {
  if (future.wait_for(deadline) != std::future_status::ready) {
    std::fprintf(stderr, "a coroutine of the test did not complete within %lld ms\n",
                 static_cast<long long>(deadline.count()));
    std::abort();
  }
  return future.get();
}

template <class Make>
auto run_coroutine(const boost::asio::any_io_executor& executor, Make make,
                   std::chrono::milliseconds deadline = coroutine_deadline) {
  return wait_for_coroutine(start_coroutine(executor, std::move(make)), deadline);
}

}  // namespace quelmar::test_support
