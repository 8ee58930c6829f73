/*
 * Checks that a notification reaches the waiters already registered, that one landing between
 * reading the generation and waiting still counts, and that an earlier one is not kept.
 */
#include "runtime/notify.hpp"

#include "runtime/race.hpp"
#include "runtime/test_support.hpp"

#include <chrono>
#include <future>
#include <vector>

namespace quelmar::runtime {
namespace {

using testing::await_all;
using testing::yield;
using NotifyTest = testing::RuntimeTest;

TEST_F(NotifyTest, WakesEveryRegisteredWaiter) {
  Notify notify;
  int woken = 0;  // every task runs on the test's strand
  auto waiters = run([&]() -> asio::awaitable<std::vector<std::future<void>>> {
    const auto strand = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 3; ++i) {
      done.push_back(asio::co_spawn(
          strand,
          [&]() -> asio::awaitable<void> {
            // The generation is read when the task runs, so all three must get here before
            // notify_all(); a later one would read 1 and keep waiting.
            co_await notify.wait(notify.generation());
            ++woken;
          },
          asio::use_future));
    }
    co_await yield();
    EXPECT_EQ(woken, 0);
    notify.notify_all();
    co_return done;
  });
  await_all(waiters);
  EXPECT_EQ(woken, 3);
}

TEST_F(NotifyTest, AWakeUpBetweenCheckAndWaitIsNotLost) {
  Notify notify;
  run([&]() -> asio::awaitable<void> {
    const auto seen = notify.generation();
    notify.notify_all();  // lands after the caller looked at its condition, before it waits
    // seen is 0 and the generation is 1, so the wait ends at once; the time-out turns a lost
    // wake-up into a failure instead of a hang.
    auto woken = co_await with_timeout(notify.wait(seen), testing::generous_timeout);
    EXPECT_TRUE(woken.has_value());
  });
}

TEST_F(NotifyTest, StoresNoPermitForLaterWaiters) {
  Notify notify;
  run([&]() -> asio::awaitable<void> {
    notify.notify_all();
    // Both values are 1 here, so the time-out has to win, and the test waits it out in full.
    auto woken = co_await with_timeout(notify.wait(notify.generation()), testing::brief_timeout);
    EXPECT_FALSE(woken.has_value());
  });
}

}  // namespace
}  // namespace quelmar::runtime
