#include "runtime/blocking.hpp"

#include "runtime/race.hpp"
#include "runtime/test_support.hpp"

#include <boost/asio/post.hpp>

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
    asio::post(co_await asio::this_coro::executor, [&] { source.request_stop(); });
    auto job = [released, &finished] {
      released.wait();
      finished.set_value(1);
      return 1;
    };
    co_return co_await run_until(blocking(std::move(job)), source.token());
  });
  EXPECT_EQ(testing::interruption(result), Interruption::stopped);
  release.set_value();  // the job was still running; it ends now and its result is dropped
  auto job = finished.get_future();
  EXPECT_EQ(testing::await_future(job), 1);
}

}  // namespace
}  // namespace quelmar::runtime
