/*
 * Exercises the race helpers on the fixture's runtime. A test hands a coroutine to run(), which
 * spawns it on a new strand and blocks the test thread until it has ended, so locals captured by
 * reference outlive it. A side that must be cancelled waits on an hour-long timer and stores the
 * error code that ended the wait. That code is checked after run() returns, which shows both that
 * the race cancelled the side and that the side had resumed by then.
 */
#include "runtime/race.hpp"

#include "runtime/test_support.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace quelmar::runtime {
namespace {

constexpr auto never = testing::never;  // a step that only cancellation ends

// The moment at which the stop is raised, relative to the life of the raced step.
enum class StopAt { nowhere, before_start, inside_step_then_finish, while_step_waits };

// One row of the table. `stopped` says whether the race must report an interruption instead of 7,
// and `step_started` whether the step's body may run at all; the two are independent, as a step
// can run and still lose.
struct StopCase {
  const char* name;
  StopAt stop_at;
  bool stopped;
  bool step_started;
};

class RunUntilTest : public testing::RuntimeTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RunUntilTest, AStopRaisedBeforeTheStepCompletesWins) {
  const StopCase& c = GetParam();
  StopSource source;
  bool step_started = false;
  boost::system::error_code step_wait;
  auto result = run([&]() -> asio::awaitable<Raced<int>> {
    const auto strand = co_await asio::this_coro::executor;
    // The stop is up before run_until is called. An awaitable starts lazily, so creating step()
    // runs none of its body and step_started must stay false.
    if (c.stop_at == StopAt::before_start) source.request_stop();
    auto step = [&]() -> asio::awaitable<int> {
      step_started = true;
      // The step goes on to return 7 without suspending, so its result and the stop are both there
      // when the race is decided.
      if (c.stop_at == StopAt::inside_step_then_finish) source.request_stop();
      if (c.stop_at == StopAt::while_step_waits) {
        // Posted, not called: the strand runs one handler at a time, so the request comes only
        // after the step has suspended on its timer. A direct call would raise the stop before the
        // wait began.
        asio::post(strand, [&] { source.request_stop(); });
        asio::steady_timer timer(strand, never);
        // The error comes back as a value, so the assignment below runs after a cancelled wait
        // too; an exception would skip it.
        auto [ec] = co_await timer.async_wait(use_nothrow);
        step_wait = ec;
      }
      co_return 7;
    };
    co_return co_await run_until(step(), source.token());
  });
  EXPECT_EQ(step_started, c.step_started);
  if (c.stopped) {
    EXPECT_EQ(testing::interruption(result), Interruption::stopped);
  } else {
    EXPECT_EQ(result, Raced<int>(7));
  }
  // In the other cases the step never reaches the timer and step_wait keeps its default, so there
  // is nothing to check.
  if (c.stop_at == StopAt::while_step_waits) {
    EXPECT_EQ(step_wait, asio::error::operation_aborted) << "the losing step's I/O was not cancelled";
  }
}

// For example, stop_then_step_finishes sets step_started, raises the stop and returns 7, yet the
// expected outcome is Interruption::stopped and not Raced<int>(7).
INSTANTIATE_TEST_SUITE_P(Cases, RunUntilTest,
                         ::testing::Values(StopCase{"no_stop", StopAt::nowhere, false, true},
                                           StopCase{"stop_before_start", StopAt::before_start, true, false},
                                           StopCase{"stop_then_step_finishes", StopAt::inside_step_then_finish, true,
                                                    true},
                                           StopCase{"stop_while_step_waits", StopAt::while_step_waits, true, true}),
                         testing::CaseName{});

using RaceTest = testing::RuntimeTest;

TEST_F(RaceTest, AVoidStepReportsCompletionOrStop) {
  run([&]() -> asio::awaitable<void> {
    StopSource source;
    auto done = co_await run_until([]() -> asio::awaitable<void> { co_return; }(), source.token());
    EXPECT_TRUE(done.has_value());
    // The flag is one-way, so the second run_until begins with the stop already raised and must
    // report it although its step would finish at once.
    source.request_stop();
    auto stopped = co_await run_until([]() -> asio::awaitable<void> { co_return; }(), source.token());
    EXPECT_EQ(testing::interruption(stopped), Interruption::stopped);
  });
}

TEST_F(RaceTest, WithTimeoutCancelsAStepThatRunsTooLong) {
  boost::system::error_code step_wait;
  auto result = run([&]() -> asio::awaitable<Raced<int>> {
    const auto strand = co_await asio::this_coro::executor;
    auto step = [&]() -> asio::awaitable<int> {
      asio::steady_timer timer(strand, never);
      auto [ec] = co_await timer.async_wait(use_nothrow);
      step_wait = ec;
      // Reached even after the cancellation, because the wait does not throw. The late 1 must not
      // replace timed_out as the result.
      co_return 1;
    };
    co_return co_await with_timeout(step(), testing::brief_timeout);
  });
  EXPECT_EQ(testing::interruption(result), Interruption::timed_out);
  EXPECT_EQ(step_wait, asio::error::operation_aborted);
}

// Both steps finish without suspending, far inside the 10 second limit, so the value and the void
// completion must come through as successes.
TEST_F(RaceTest, WithTimeoutPassesAQuickResultThrough) {
  run([&]() -> asio::awaitable<void> {
    auto value = co_await with_timeout([]() -> asio::awaitable<int> { co_return 3; }(), testing::generous_timeout);
    EXPECT_EQ(value, Raced<int>(3));
    auto done = co_await with_timeout([]() -> asio::awaitable<void> { co_return; }(), testing::generous_timeout);
    EXPECT_TRUE(done.has_value());
  });
}

TEST_F(RaceTest, RaceWithStopReportsTheCallersOwnReason) {
  enum class Why { cancelled, context_changed };
  run([&]() -> asio::awaitable<void> {
    bool moved = false;
    // An empty optional means that nothing has changed; a value is the reason the race must
    // report.
    auto recheck = [&]() -> std::optional<Why> {
      if (moved) return Why::context_changed;
      return std::nullopt;
    };
    // Ends only when the race cancels it, and then returns Why::cancelled. If that value leaked
    // into the result, the check at the end would fail.
    auto never_stops = []() -> asio::awaitable<Why> {
      asio::steady_timer timer(co_await asio::this_coro::executor, never);
      co_await timer.async_wait(use_nothrow);
      co_return Why::cancelled;
    };
    auto step = [&]() -> asio::awaitable<int> {
      moved = true;  // the condition changes while the step runs; the stop branch never fires
      co_return 1;
    };
    // The step returns 1, but it has set `moved`, so recheck() now yields context_changed. That
    // reason must outrank the finished step's value.
    auto result = co_await race_with_stop(step(), never_stops(), recheck);
    EXPECT_EQ(testing::interruption(result), Why::context_changed);
  });
}

// A side that waits on a timer only cancellation ends, and keeps the wait's end.
asio::awaitable<int> waits_for_cancel(boost::system::error_code& ended) {
  // The coroutine keeps only a reference to `ended`, so the caller's variable must outlive the
  // wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, never);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  ended = ec;
  co_return 0;
}

asio::awaitable<int> throws_at_once() {
  throw std::runtime_error("side failed");
  // Never reached, but it makes the function a coroutine: the exception comes out of the co_await
  // and not out of the call.
  co_return 0;
}

TEST_F(RaceTest, FirstOfGivesTheWinnersResultAndCancelsTheOtherSide) {
  boost::system::error_code loser_wait;
  auto won = run([&]() -> asio::awaitable<std::variant<int, std::unique_ptr<std::string>>> {
    // A move-only result must come through the race intact.
    auto quick = []() -> asio::awaitable<std::unique_ptr<std::string>> {
      co_return std::make_unique<std::string>("quick");
    };
    co_return co_await first_of(waits_for_cancel(loser_wait), quick());
  });
  // The index names the winning side: 0 is the waiting int side, 1 the quick one. This is an
  // ASSERT because std::get<1> would throw on any other index.
  ASSERT_EQ(won.index(), 1u);
  EXPECT_EQ(*std::get<1>(won), "quick");
  EXPECT_EQ(loser_wait, asio::error::operation_aborted) << "the loser had not wound down when the race returned";
}

// A side that throws does not win while the other can still succeed; only when both fail does the
// race itself throw.
TEST_F(RaceTest, FirstOfLetsTheOtherSideFinishWhenOneThrows) {
  run([&]() -> asio::awaitable<void> {
    auto later = []() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds{1});
      co_await timer.async_wait(use_nothrow);
    };
    // The left side fails at once and the right one needs about 1 ms, so index 1 shows that the
    // failure neither ended the race nor cancelled the timer.
    auto won = co_await first_of(throws_at_once(), later());
    EXPECT_EQ(won.index(), 1u);
    bool threw = false;
    try {
      (void)co_await first_of(throws_at_once(), throws_at_once());
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw) << "a race both sides of which failed returned";
  });
}

TEST_F(RaceTest, BothOfWaitsForBothOrCancelsTheRestOnAFailure) {
  boost::system::error_code other_wait;
  run([&]() -> asio::awaitable<void> {
    int finished = 0;
    auto counts = [&]() -> asio::awaitable<void> {
      // Suspends each side once before it counts, so a both_of that returned without waiting would
      // leave `finished` below 2.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++finished;
    };
    co_await both_of(counts(), counts());
    EXPECT_EQ(finished, 2);

    // These wrappers drop the int results, so that both sides are awaitable<void>.
    auto fails = []() -> asio::awaitable<void> { (void)co_await throws_at_once(); };
    auto waits = [&]() -> asio::awaitable<void> { (void)co_await waits_for_cancel(other_wait); };
    bool threw = false;
    try {
      co_await both_of(waits(), fails());
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  });
  // The failure must cancel the hour-long wait. Otherwise run() would reach its 20 second deadline
  // and abort the test program.
  EXPECT_EQ(other_wait, asio::error::operation_aborted);
}

}  // namespace
}  // namespace quelmar::runtime
