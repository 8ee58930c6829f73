/*
 * Checks that a stop ends a waiting task from a foreign thread, that it is raised once only, and
 * how tokens behave with and without a source.
 */
#include "runtime/stop.hpp"

#include "runtime/race.hpp"
#include "runtime/test_support.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <future>
#include <thread>

namespace quelmar::runtime {
namespace {

using StopTest = testing::RuntimeTest;

TEST_F(StopTest, AStopFromAPlainThreadEndsAWaitingTask) {
  StopSource source;
  std::promise<void> waiting;
  auto result = rt.spawn(
      [&]() -> asio::awaitable<Raced<void>> {
        auto step = [&]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, testing::never);
          // Tells the other thread that the step has started, so the stop cannot come before it.
          // It may still come just before the timer wait begins; the outcome must be the same.
          waiting.set_value();
          co_await timer.async_wait(use_nothrow);
        };
        co_return co_await run_until(step(), source.token());
      },
      asio::use_future);
  std::thread main_thread([&] {
    waiting.get_future().wait();
    EXPECT_TRUE(source.request_stop());
  });
  main_thread.join();
  EXPECT_EQ(testing::interruption(testing::await_future(result)), Interruption::stopped);
  EXPECT_FALSE(source.request_stop()) << "the stop was raised twice";
  EXPECT_TRUE(source.token().stop_requested());
}

TEST_F(StopTest, TokenWaitEndsOnTheStopAndNeverForATokenWithoutSource) {
  run([&]() -> asio::awaitable<void> {
    StopSource source;
    StopToken token = source.token();
    EXPECT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    source.request_stop();
    // The stop is already up, so the wait completes without queuing, well inside the limit.
    EXPECT_TRUE((co_await with_timeout(token.wait(), testing::generous_timeout)).has_value());

    StopToken unstoppable;
    EXPECT_FALSE(unstoppable.stop_possible());
    // A default token has no state and waits on a private one that nobody can stop, so the 5 ms
    // time-out has to end it and no value comes back.
    EXPECT_FALSE((co_await with_timeout(unstoppable.wait(), testing::brief_timeout)).has_value());
  });
}

}  // namespace
}  // namespace quelmar::runtime
