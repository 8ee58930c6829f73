/*
 * Checks the worker count's bounds, the strand and thread a task runs on, and restarting after a
 * join.
 */
#include "runtime/runtime.hpp"

#include "runtime/test_support.hpp"

#include <memory>

namespace quelmar::runtime {
namespace {

using RuntimeTest = testing::RuntimeTest;

TEST(RuntimeDefaults, WorkerCountStaysWithinItsBounds) {
  EXPECT_GE(default_worker_threads(), min_worker_threads);
  EXPECT_LE(default_worker_threads(), max_worker_threads);
  Runtime runtime;
  EXPECT_EQ(runtime.worker_threads(), default_worker_threads());
}

TEST_F(RuntimeTest, RunsEachTaskOnAStrandOfAWorkerThread) {
  auto [on_worker, on_own_strand] = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    co_await testing::yield();
    co_return std::pair{rt.on_worker_thread(), testing::on_strand(co_await asio::this_coro::executor)};
  });
  EXPECT_TRUE(on_worker);
  EXPECT_TRUE(on_own_strand);
  // This line runs on the test thread, which never enters the context's run().
  EXPECT_FALSE(rt.on_worker_thread());
}

TEST_F(RuntimeTest, KeepsTheCallableOfATaskAliveAndStartsAgainAfterJoin) {
  auto make_task = [value = std::make_unique<int>(5)]() -> asio::awaitable<int> {
    // Suspends before the captured pointer is read, so a callable destroyed too early would matter
    // here. The capture is move-only, so the callable must be moved all the way.
    co_await testing::yield();
    co_return *value;
  };
  EXPECT_EQ(run(std::move(make_task)), 5);
  rt.stop();
  rt.join();
  rt.start();
  EXPECT_EQ(run([]() -> asio::awaitable<int> { co_return 6; }), 6);
}

}  // namespace
}  // namespace quelmar::runtime
