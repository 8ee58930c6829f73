/*
 * Checks where blocking() and blocking_map() run their jobs, how results and exceptions come back
 * to the caller's strand, and what a stop does to a job in progress. Jobs report through captured
 * references, atomics or promises, and the coroutine inspects these after its wait has ended.
 */
#include "runtime/blocking.hpp"

#include "runtime/race.hpp"
#include "runtime/test_support.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quelmar::runtime {
namespace {

using testing::on_strand;
using BlockingTest = testing::RuntimeTest;

TEST_F(BlockingTest, RunsOffTheWorkersAndResumesOnTheCallersStrand) {
  run([&]() -> asio::awaitable<void> {
    const auto strand = co_await asio::this_coro::executor;
    // This closure holds only references, unlike the job in the lost-race test, which owns a
    // shared_future and is named before it is awaited.
    const auto [on_worker, on_caller_strand] = co_await blocking([&] {
      return std::pair{rt.on_worker_thread(), on_strand(strand)};
    });
    EXPECT_FALSE(on_worker);
    EXPECT_FALSE(on_caller_strand);
    EXPECT_TRUE(on_strand(strand));

    bool ran = false;
    co_await blocking([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(on_strand(strand));

    bool caught = false;
    try {
      co_await blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "disk gone";
    }
    EXPECT_TRUE(caught);
    EXPECT_TRUE(on_strand(strand));
  });
}

TEST_F(BlockingTest, ALostRaceDoesNotWaitForTheJob) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> finished;
  StopSource source;
  auto result = run([&]() -> asio::awaitable<Raced<int>> {
    // Posted to the strand, so it runs only once this coroutine has suspended; a direct
    // request_stop() here would let the recheck end the race before the step starts.
    asio::post(co_await asio::this_coro::executor, [&] { source.request_stop(); });
    auto job = [released, &finished] {
      released.wait();
      finished.set_value(1);
      return 1;
    };
    co_return co_await run_until(blocking(std::move(job)), source.token());
  });
  // The job is blocked until release is set below, so a race that waited for it would never get
  // this far.
  EXPECT_EQ(testing::interruption(result), Interruption::stopped);
  release.set_value();  // the job was still running; it ends now and its result is dropped
  auto job = finished.get_future();
  // The job writes to finished, a local of this test, so the test has to wait for that write
  // before it returns.
  EXPECT_EQ(testing::await_future(job), 1);
}

TEST_F(BlockingTest, MapKeepsIndexOrderAndRunsSeveralAtOnce) {
  run([&]() -> asio::awaitable<void> {
    const auto strand = co_await asio::this_coro::executor;
    // Every call waits until two are running at once: a map that ran them one after another
    // would time out here instead of passing.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    auto square = [&](std::size_t i) {
      if (++running >= 2) overlapped = true;
      // The flag stays set after the first overlap, so later calls pass without sleeping; the 2000
      // rounds bound the wait when no second call arrives.
      for (int spin = 0; spin < 2000 && !overlapped; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds{1});
      --running;
      return i * i;
    };
    // Four jobs share the 40 indexes and may finish them in any order; each result goes to the
    // slot of its own index.
    const auto squares = co_await blocking_map(40, std::move(square), 4);
    EXPECT_EQ(squares.size(), 40U);
    for (std::size_t i = 0; i < squares.size(); ++i) EXPECT_EQ(squares[i], i * i);
    EXPECT_TRUE(overlapped.load());
    EXPECT_TRUE(on_strand(strand));

    auto none = [](std::size_t) { return 1; };
    // A count of 0 returns before any pool job is made.
    EXPECT_TRUE((co_await blocking_map(0, std::move(none), 4)).empty());

    std::atomic<int> calls{0};
    auto failing = [&](std::size_t i) -> int {
      ++calls;
      if (i == 3) throw std::runtime_error("file 3 gone");
      return 0;
    };
    bool caught = false;
    try {
      // With parallel 1 there is one job, which takes the indexes in order: 0, 1 and 2 succeed and
      // 3 throws. More jobs would make the number of calls vary.
      co_await blocking_map(1000, std::move(failing), 1);
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "file 3 gone";
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(calls.load(), 4);  // one job: the indexes after the failure are skipped
    EXPECT_TRUE(on_strand(strand));
  });
}

}  // namespace
}  // namespace quelmar::runtime
