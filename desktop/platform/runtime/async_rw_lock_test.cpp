/*
 * Checks sharing, exclusion, queue order and cancellation of AsyncRwLock. The spawned tasks share
 * one strand with the test coroutine, and co_await yield() lets them run up to their waits before
 * the next step. try_read and try_write serve as probes, since they show whether the lock can be
 * had without joining the queue.
 */
#include "runtime/async_rw_lock.hpp"

#include "runtime/test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <future>
#include <string>
#include <utility>
#include <vector>

namespace quelmar::runtime {
namespace {

using testing::await_future;
using testing::yield;
using AsyncRwLockTest = testing::RuntimeTest;

TEST_F(AsyncRwLockTest, ReadersShareAndAWriterIsAlone) {
  AsyncRwLock lock;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await lock.read();
    auto second = co_await lock.read();  // would never finish if readers excluded each other
    EXPECT_FALSE(lock.try_write().holds());
    first.release();
    // One of two shares is back, so m_readers is 1 and a writer is still refused.
    EXPECT_FALSE(lock.try_write().holds());
    second.release();
    auto writer = co_await lock.write();
    EXPECT_FALSE(lock.try_read().holds());
    EXPECT_FALSE(lock.try_write().holds());
  });
  // The writer's guard ended with the coroutine's scope, so the lock must be free again.
  EXPECT_TRUE(lock.try_write().holds());
}

TEST_F(AsyncRwLockTest, AWaitingWriterGoesBeforeALaterReader) {
  AsyncRwLock lock;
  std::vector<std::string> events;  // every task runs on the test's strand
  auto [writer, reader] = run([&]() -> asio::awaitable<std::pair<std::future<void>, std::future<void>>> {
    const auto strand = co_await asio::this_coro::executor;
    auto held = co_await lock.read();
    auto writer_done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.write();
          events.push_back("writer");
          co_await yield();
        },
        asio::use_future);
    // Lets the writer take its place in the queue; without this the try_read below would meet only
    // another reader and succeed.
    co_await yield();
    EXPECT_FALSE(lock.try_read().holds()) << "a new reader passed the waiting writer";
    auto reader_done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.read();
          events.push_back("reader");
        },
        asio::use_future);
    co_await yield();
    EXPECT_TRUE(events.empty());
    // Brings m_readers to 0, which admits the writer alone; the queued reader follows when the
    // writer's guard is destroyed.
    held.release();
    co_return std::pair{std::move(writer_done), std::move(reader_done)};
  });
  // Both tasks must have ended before events is read outside the strand.
  await_future(writer);
  await_future(reader);
  EXPECT_EQ(events, (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(AsyncRwLockTest, ACancelledWriterLetsTheReadersBehindItIn) {
  AsyncRwLock lock;
  asio::cancellation_signal cancel_writer;
  // The first reader's guard is handed out of the coroutine so that its share outlives the run and
  // can be checked afterwards.
  auto [held, writer, reader] =
      run([&]() -> asio::awaitable<std::tuple<ReadGuard, std::future<boost::system::error_code>, std::future<void>>> {
        const auto strand = co_await asio::this_coro::executor;
        auto first = co_await lock.read();
        auto writer_done = asio::co_spawn(
            strand, testing::ending_of([&]() -> asio::awaitable<void> { auto guard = co_await lock.write(); }),
            asio::bind_cancellation_slot(cancel_writer.slot(), asio::use_future));
        auto reader_done = asio::co_spawn(
            strand, [&]() -> asio::awaitable<void> { auto guard = co_await lock.read(); }, asio::use_future);
        co_await yield();
        // With the writer gone the second reader is at the front and is admitted: m_readers goes
        // from 1 to 2, then back to 1 when that reader's guard ends.
        cancel_writer.emit(asio::cancellation_type::terminal);
        co_return std::tuple{std::move(first), std::move(writer_done), std::move(reader_done)};
      });
  EXPECT_EQ(await_future(writer), asio::error::operation_aborted);
  await_future(reader);  // finishes while the first reader still holds its share
  EXPECT_TRUE(held.holds());
  EXPECT_FALSE(lock.try_write().holds());
  held.release();
  EXPECT_TRUE(lock.try_write().holds()) << "a share was lost or taken twice";
}

}  // namespace
}  // namespace quelmar::runtime
