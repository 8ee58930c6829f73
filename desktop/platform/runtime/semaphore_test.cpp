/*
 * Checks arrival order and cancellation of queued waiters. The tasks share one strand, so a
 * yield() lets those already queued run up to their next suspension, and plain variables need no
 * lock.
 */
#include "runtime/semaphore.hpp"

#include "runtime/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <future>
#include <utility>
#include <vector>

namespace quelmar::runtime {
namespace {

using testing::await_all;
using testing::await_future;
using testing::yield;
using SemaphoreTest = testing::RuntimeTest;

TEST_F(SemaphoreTest, HandsPermitsToWaitersInArrivalOrder) {
  Semaphore semaphore(2);
  std::vector<int> order;  // every task runs on the test's strand
  // The futures are returned and awaited on the test thread, because blocking on them inside the
  // coroutine would hold the strand that the waiters need.
  auto waiters = run([&]() -> asio::awaitable<std::vector<std::future<void>>> {
    const auto strand = co_await asio::this_coro::executor;
    auto a = co_await semaphore.acquire();
    auto b = semaphore.try_acquire();
    EXPECT_TRUE(b.holds());
    EXPECT_FALSE(semaphore.try_acquire().holds());
    std::vector<std::future<void>> done;
    for (int i = 0; i < 5; ++i) {
      done.push_back(asio::co_spawn(
          strand,
          [&semaphore, &order, i]() -> asio::awaitable<void> {
            auto permit = co_await semaphore.acquire();
            order.push_back(i);
            co_await yield();
          },
          asio::use_future));
    }
    // Lets the five tasks reach acquire(). Both permits are taken, so they queue as 0 to 4.
    co_await yield();
    a.release();
    // The permit of `a` already belongs to waiter 0, though that task has not resumed yet. The
    // count is still 0, so try_acquire() gets nothing.
    EXPECT_FALSE(semaphore.try_acquire().holds()) << "a late caller took the oldest waiter's permit";
    b.release();
    co_return done;
  });
  await_all(waiters);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(semaphore.available(), 2U);
}

TEST_F(SemaphoreTest, ACancelledWaiterTakesNoPermit) {
  Semaphore semaphore(1);
  asio::cancellation_signal cancel_first;
  bool second_acquired = false;
  auto [first, second] =
      run([&]() -> asio::awaitable<std::pair<std::future<boost::system::error_code>, std::future<void>>> {
        const auto strand = co_await asio::this_coro::executor;
        auto held = co_await semaphore.acquire();
        // ending_of turns the exception of the cancelled wait into an error code, which the future
        // then carries.
        auto first_done = asio::co_spawn(
            strand, testing::ending_of([&]() -> asio::awaitable<void> { auto permit = co_await semaphore.acquire(); }),
            asio::bind_cancellation_slot(cancel_first.slot(), asio::use_future));
        auto second_done = asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
              auto permit = co_await semaphore.acquire();
              second_acquired = true;
            },
            asio::use_future);
        co_await yield();
        // Emitted on the strand the waiter runs on, after the yield has let both tasks queue.
        cancel_first.emit(asio::cancellation_type::terminal);
        co_await yield();
        // `held` still has the only permit, and removing the first waiter must neither free one
        // nor wake the second.
        EXPECT_EQ(semaphore.available(), 0U);
        EXPECT_FALSE(second_acquired);
        // The second waiter is now at the front, so the permit goes to it; once its task ends, the
        // count is back at 1.
        held.release();
        co_return std::pair{std::move(first_done), std::move(second_done)};
      });
  EXPECT_EQ(await_future(first), asio::error::operation_aborted);
  await_future(second);
  EXPECT_TRUE(second_acquired);
  EXPECT_EQ(semaphore.available(), 1U);
}

}  // namespace
}  // namespace quelmar::runtime
