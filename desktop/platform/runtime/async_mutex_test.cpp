/*
 * Checks the async mutex and the guarded value built on it: arrival order, exclusion between
 * threads, cancellation before and after a handover, and timeouts. The order and cancellation
 * tests hold the lock, spawn waiters on their own executor and yield so that these queue up, then
 * release. They rely on no waiter resuming before the test coroutine suspends again. A successful
 * try_lock at the end shows that the lock was given back.
 */
#include "runtime/async_mutex.hpp"
#include "runtime/async_guarded.hpp"

#include "runtime/race.hpp"
#include "runtime/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

namespace quelmar::runtime {
namespace {

using testing::await_all;
using testing::await_future;
using testing::yield;
using AsyncMutexTest = testing::RuntimeTest;

TEST_F(AsyncMutexTest, HandsTheLockToWaitersInArrivalOrder) {
  AsyncMutex mutex;
  std::vector<int> order;  // touched only under the mutex
  auto waiters = run([&]() -> asio::awaitable<std::vector<std::future<void>>> {
    const auto strand = co_await asio::this_coro::executor;
    auto held = co_await mutex.lock();
    std::vector<std::future<void>> done;
    for (int i = 0; i < 6; ++i) {
      done.push_back(asio::co_spawn(
          strand,
          [&mutex, &order, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            order.push_back(i);
          },
          asio::use_future));
    }
    // Lets the six tasks run up to their lock() call, so they are queued in the order they were
    // spawned.
    co_await yield();
    held.release();
    // The release passed ownership to the first waiter and left the mutex marked as locked, so
    // this fails although that waiter has not resumed yet.
    EXPECT_FALSE(mutex.try_lock()) << "a late caller took the lock from the oldest waiter";
    // The futures are handed out and waited for outside, since blocking on them here would hold up
    // the executor the waiters need.
    co_return done;
  });
  await_all(waiters);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(AsyncMutexTest, KeepsTasksOnManyThreadsApart) {
  constexpr int tasks = 8;
  constexpr int rounds = 50;
  AsyncMutex mutex;
  int counter = 0;  // plain ints: ThreadSanitizer reports any access outside the lock
  bool inside = false;
  std::vector<std::future<void>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(rt.spawn(
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < rounds; ++r) {
            auto guard = co_await mutex.lock();
            // The flag stays true across the yield below, which gives a wrongly admitted second
            // task time to see it.
            EXPECT_FALSE(inside);
            inside = true;
            co_await yield();  // hold the lock across a suspension
            ++counter;
            inside = false;
          }
        },
        asio::use_future));
  }
  await_all(done);
  // 8 tasks of 50 rounds make 400; a lost update would leave less.
  EXPECT_EQ(counter, tasks * rounds);
}

struct CancelCase {
  const char* name;
  bool after_handover;  // cancelled once the lock was handed over, before the waiter resumed
};

class AsyncMutexCancelTest : public testing::RuntimeTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(AsyncMutexCancelTest, ACancelledWaiterGivesBackOnlyWhatItHeld) {
  AsyncMutex mutex;
  asio::cancellation_signal cancel_first;
  bool first_locked = false;
  bool second_locked = false;
  auto [first, second] =
      run([&]() -> asio::awaitable<std::pair<std::future<boost::system::error_code>, std::future<void>>> {
        const auto strand = co_await asio::this_coro::executor;
        auto held = co_await mutex.lock();
        // The future carries the way the coroutine ended as an error code, so the cancellation can
        // be compared as a value.
        auto first_done = asio::co_spawn(strand, testing::ending_of([&]() -> asio::awaitable<void> {
                                           auto guard = co_await mutex.lock();
                                           first_locked = true;
                                           co_await yield();  // throws: the task was cancelled; the guard unlocks
                                         }),
                                         asio::bind_cancellation_slot(cancel_first.slot(), asio::use_future));
        auto second_done = asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
              auto guard = co_await mutex.lock();
              second_locked = true;
            },
            asio::use_future);
        co_await yield();
        if (GetParam().after_handover) {
          held.release();
          // The first waiter already owns the lock but has not resumed. It still receives its
          // guard, fails at its next yield, and the guard's destruction passes the lock on to the
          // second waiter.
          cancel_first.emit(asio::cancellation_type::terminal);
        } else {
          cancel_first.emit(asio::cancellation_type::terminal);
          // Gives the cancelled waiter time to leave the queue while the test still holds the
          // lock.
          co_await yield();
          EXPECT_FALSE(mutex.try_lock()) << "the cancelled waiter released our lock";
          EXPECT_FALSE(second_locked);
          // The first waiter is gone by now, so the lock goes directly to the second.
          held.release();
        }
        co_return std::pair{std::move(first_done), std::move(second_done)};
      });
  EXPECT_EQ(await_future(first), asio::error::operation_aborted);
  await_future(second);
  // Only a waiter cancelled after the handover gets as far as setting its flag.
  EXPECT_EQ(first_locked, GetParam().after_handover);
  EXPECT_TRUE(second_locked);
  EXPECT_TRUE(mutex.try_lock()) << "the lock was lost";
}

INSTANTIATE_TEST_SUITE_P(Cases, AsyncMutexCancelTest,
                         ::testing::Values(CancelCase{"while_queued", false}, CancelCase{"after_handover", true}),
                         testing::CaseName{});

TEST_F(AsyncMutexTest, ALockWaitThatTimesOutLeavesTheMutexUsable) {
  AsyncMutex mutex;
  run([&]() -> asio::awaitable<void> {
    auto held = co_await mutex.lock();
    // The test itself holds the lock, so this wait can end only through the timeout.
    auto late = co_await with_timeout(mutex.lock(), testing::brief_timeout);
    EXPECT_EQ(testing::interruption(late), Interruption::timed_out);
    held.release();
    // This would fail if the abandoned wait were still queued, because the release would have
    // handed the lock to it.
    auto again = co_await with_timeout(mutex.lock(), testing::generous_timeout);
    EXPECT_TRUE(again.has_value() && again->holds());
  });
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(AsyncMutexTest, AGuardedValueIsReachedOnlyWhileItsLockIsHeld) {
  AsyncGuarded<std::vector<int>> guarded;
  run([&]() -> asio::awaitable<void> {
    // The lock is held until the coroutine ends, so the try_lock after run must succeed.
    auto held = co_await guarded.lock();
    held->push_back(1);
    EXPECT_FALSE(guarded.try_lock()) << "a second holder got in";
  });
  auto again = guarded.try_lock();
  ASSERT_TRUE(again) << "the lock was not given back";
  // The first star opens the optional, the second reaches the guarded vector.
  EXPECT_EQ(**again, (std::vector<int>{1}));
}

}  // namespace
}  // namespace quelmar::runtime
