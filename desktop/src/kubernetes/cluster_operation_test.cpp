/*
 * Exercises how a control admits requests by id, how a stop reason ends a running step, and how
 * paced waits space their callers. A stop test usually begins a request, runs a coroutine through
 * the operation it got back, raises a stop while that step is pending, and compares the returned
 * reason. The spacing tests hand a virtual clock to the limiter or scheduler, so their expected
 * instants are exact numbers. The cancellation tests use real timers with generous upper bounds. A
 * begun request holds its id until it is destroyed, so the lifetime of these objects is part of
 * what is tested.
 */
#include "kubernetes/cluster_operation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kubernetes/kubernetes.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::cluster_operation {
namespace {

using namespace std::chrono_literals;
using test_support::run_coroutine;
using Ran = tl::expected<int, RbacStopReason>;
// Puts the reason on the error side, so one comparison shows both that a step was stopped and why.
Ran stopped(RbacStopReason r) {
  return tl::unexpected(r);
}

/// Virtual time: a sleep moves the clock to its end at once, so the instants at which paced
/// callers go can be read exactly.
class VirtualClock final : public PacingClock {
 public:
  [[nodiscard]] Clock::time_point now() const override {
    // Coroutines on different threads can share this clock, as the strand in the permit test does,
    // so reads and moves take the lock.
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  asio::awaitable<void> sleep_until(Clock::time_point when) override {
    {
      std::lock_guard lock(m_mutex);
      // A target already in the past leaves the clock alone. With the clock at 650 ms, a sleep
      // until 500 ms keeps it at 650.
      m_now = std::max(m_now, when);
    }
    co_return;
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(m_mutex);
    m_now += d;
  }
  [[nodiscard]] std::chrono::milliseconds since_start() const {
    // Goes through now(), which takes the mutex, so it must not be called with the mutex held.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
  }
  // Declared before m_now, because members are initialised in declaration order and m_now copies
  // this value. The hour keeps it apart from a default time_point.
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours{1};

 private:
  mutable std::mutex m_mutex;
  Clock::time_point m_now = start;
};

/// A step that only cancellation ends, and one that finishes after `d`.
asio::awaitable<int> never_finishes() {
  // An hour outlasts the five-second limits the tests wait with, so a stop that fails to arrive
  // shows up as a failed test.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours{1});
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}
asio::awaitable<int> finishes_after(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  // Differs from the 0 of the endless step, so a result of 7 shows that this one ran to its end.
  co_return 7;
}

// The test framework builds a new fixture for each test, so active ids and counter changes don't
// carry over between tests.
class OperationTest : public ::testing::Test {
 protected:
  runtime::Runtime m_runtime{runtime::RuntimeOptions{2, 1}};
  kubernetes::KubeState m_kube;
  RbacOperationControl m_control;

  void SetUp() override { m_runtime.start(); }
  asio::any_io_executor executor() { return m_runtime.context().get_executor(); }
  // For ids that the control should accept, since the result is unwrapped after the check. Tests
  // that expect a refusal call m_control.begin themselves and read the error.
  Begun begin(const std::string& id, std::optional<std::string> context = std::nullopt) {
    auto begun = m_control.begin(m_kube, id, context);
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().message());
    return std::move(*begun);
  }
};

TEST_F(OperationTest, RequestIdsAreCheckedByBeginAndCancelAlike) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The 128 and 129 character ids sit on either side of the length limit. The others try the empty
  // id and characters outside letters, digits, underscore and hyphen, including a letter that is
  // two bytes in UTF-8.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true},
      {"Abc_09-x", true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Held until the iteration ends, so for a valid id the cancel below meets an active request.
    auto begun = m_control.begin(m_kube, c.id, std::nullopt);
    auto cancelled = m_control.cancel(c.id);
    EXPECT_EQ(begun.has_value(), c.valid);
    EXPECT_EQ(cancelled.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(begun.error().message(), "Invalid RBAC request id");
      EXPECT_EQ(cancelled.error().message(), "Invalid RBAC request id");
    }
  }
  // Each accepted request left scope with its iteration and gave its id back, and a refused id was
  // never counted.
  EXPECT_EQ(m_control.active_count(), 0U);
}

TEST_F(OperationTest, AtMostSixteenIdsAreActiveAndADuplicateIsRefusedFirst) {
  std::vector<Begun> active;
  // The vector keeps r0 to r15 alive. Without it each id would be released at once and the limit
  // would never be reached.
  for (int i = 0; i < 16; ++i) active.push_back(begin("r" + std::to_string(i)));
  auto seventeenth = m_control.begin(m_kube, "r16", std::nullopt);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message(), "Too many RBAC requests are active. Wait for one to finish");
  // With sixteen active, both the limit and the duplicate rule would refuse r3. The message shows
  // which is checked first.
  auto duplicate = m_control.begin(m_kube, "r3", std::nullopt);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "An RBAC request with this id is already active");

  // A cancelled request still holds its id until its command ends.
  ASSERT_TRUE(m_control.cancel("r3"));
  EXPECT_EQ(m_control.begin(m_kube, "r3", std::nullopt).error().message(),
            "An RBAC request with this id is already active");
  // Index 3 holds r3. Erasing shifts the later entries down by assignment, so this also relies on
  // an overwritten entry giving up its id.
  active.erase(active.begin() + 3);
  EXPECT_TRUE(m_control.begin(m_kube, "r3", std::nullopt));
}

TEST_F(OperationTest, ACancelOfAnUnknownIdIsNotRemembered) {
  ASSERT_TRUE(m_control.cancel("later"));
  auto begun = begin("later");
  // The earlier cancel succeeded without leaving a mark, so a request that takes the id afterwards
  // starts with no stop reason.
  EXPECT_EQ(begun.operation.stop_now(), std::nullopt);
}

TEST_F(OperationTest, ACancelEndsAPendingStepAtOnceAndEveryLaterStep) {
  auto begun = begin("req");
  const RbacOperation& op = begun.operation;
  auto future = test_support::start_coroutine(
      executor(), [&]() -> asio::awaitable<Ran> { co_return co_await op.run(never_finishes()); });
  // The timeout shows that the step was still pending before the cancel, so the result below can't
  // come from a step that ended by itself.
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  const auto cancelled_at = Clock::now();
  ASSERT_TRUE(m_control.cancel("req"));
  auto result = test_support::wait_for_coroutine(std::move(future), std::chrono::milliseconds{5000});
  // One second is a loose bound for a loaded machine, yet far below the hour the step would sleep.
  EXPECT_LT(Clock::now() - cancelled_at, 1s) << "the cancel was not seen at once";
  EXPECT_EQ(result, stopped(RbacStopReason::cancelled));

  // A step that would finish at once still loses to the stop.
  auto later =
      run_coroutine(executor(), [&]() -> asio::awaitable<Ran> { co_return co_await op.run(finishes_after(0ms)); });
  EXPECT_EQ(later, stopped(RbacStopReason::cancelled));
}

TEST_F(OperationTest, TheChangeCounterStopsOnlyRequestsWithoutAContext) {
  auto unnamed = begin("unnamed");
  auto named = begin("named", std::string("prod"));
  auto future = test_support::start_coroutine(
      executor(), [&]() -> asio::awaitable<Ran> { co_return co_await unnamed.operation.run(never_finishes()); });
  // At 300 ms this step outlasts the 100 ms wait below, so the counter changes while both requests
  // are running. The named one must still deliver its 7.
  auto named_future = test_support::start_coroutine(
      executor(), [&]() -> asio::awaitable<Ran> { co_return co_await named.operation.run(finishes_after(300ms)); });
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  m_kube.change_counter.fetch_add(1);
  EXPECT_EQ(test_support::wait_for_coroutine(std::move(future), std::chrono::milliseconds{5000}),
            stopped(RbacStopReason::context_changed));
  EXPECT_EQ(test_support::wait_for_coroutine(std::move(named_future), std::chrono::milliseconds{5000}), Ran(7));
}

TEST_F(OperationTest, TheFirstReasonInOrderWinsWhenSeveralHold) {
  auto begun = begin("both");
  // The context change is raised before the cancel, yet cancelled is reported: the fixed order of
  // the checks decides, not which stop came first.
  m_kube.change_counter.fetch_add(1);
  ASSERT_TRUE(m_control.cancel("both"));
  EXPECT_EQ(begun.operation.stop_now(), RbacStopReason::cancelled);
  auto waited = run_coroutine(
      executor(), [&]() -> asio::awaitable<RbacStopReason> { co_return co_await begun.operation.wait_for_stop(); });
  EXPECT_EQ(waited, RbacStopReason::cancelled);
}

TEST_F(OperationTest, AStepThatEndsAfterItsStopWasRaisedLoses) {
  auto begun = begin("late");
  auto result = run_coroutine(executor(), [&]() -> asio::awaitable<Ran> {
    // The control is a parameter rather than a capture, so the coroutine frame doesn't depend on
    // the lambda object's lifetime.
    auto step = [](RbacOperationControl& control) -> asio::awaitable<int> {
      EXPECT_TRUE(control.cancel("late"));  // raised while the step runs, before it returns
      co_return 7;
    };
    co_return co_await begun.operation.run(step(m_control));
  });
  // The step did produce its 7, but the stop was already raised when it returned, so the value is
  // dropped.
  EXPECT_EQ(result, stopped(RbacStopReason::cancelled));
}

TEST_F(OperationTest, TheBudgetEndsAStepThatRunsPastIt) {
  // A control of its own with a 150 ms budget on the real clock. The endless step can then end
  // only through the budget, as nothing cancels it.
  RbacOperationControl control(steady_pacing_clock(), 150ms);
  auto begun = control.begin(m_kube, "slow", std::string("ctx"));
  ASSERT_TRUE(begun);
  auto result = run_coroutine(
      executor(), [&]() -> asio::awaitable<Ran> { co_return co_await begun->operation.run(never_finishes()); });
  EXPECT_EQ(result, stopped(RbacStopReason::time_budget_reached));
  EXPECT_EQ(stop_error("Request ", RbacStopReason::time_budget_reached).message(), "Request time budget reached");
}

TEST_F(OperationTest, TwoControlsKnowOnlyTheirOwnIds) {
  RbacOperationControl other;
  // Both controls accept the same id against the same cluster state, so the different outcomes
  // below come from separate id tables.
  auto mine = begin("shared-id");
  auto theirs = other.begin(m_kube, "shared-id", std::nullopt);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(other.cancel("shared-id"));
  EXPECT_EQ(theirs->operation.stop_now(), RbacStopReason::cancelled);
  EXPECT_EQ(mine.operation.stop_now(), std::nullopt);
}

TEST_F(OperationTest, ReleasingTheGuardFreesTheIdAndEndsAWaiterAsCancelled) {
  std::optional<Begun> begun = begin("gone");
  // This copy outlives the guard, so the state it reads has to survive the release of the id.
  const RbacOperation op = begun->operation;
  begun.reset();
  EXPECT_EQ(m_control.active_count(), 0U);
  EXPECT_EQ(op.stop_now(), RbacStopReason::cancelled);
}

// ---- pacing ------------------------------------------------------------------------------

class PacingTest : public OperationTest {
 protected:
  // Shared with the limiter or scheduler under test, so a test can read and move the same time
  // that paces its callers.
  std::shared_ptr<VirtualClock> m_clock = std::make_shared<VirtualClock>();
};

TEST_F(PacingTest, TheRateLimiterSpacesCallersFiftyMillisecondsApart) {
  RbacRateLimiter limiter(m_clock);
  auto released = run_coroutine(executor(), [&]() -> asio::awaitable<std::vector<long>> {
    std::vector<long> at;
    for (int i = 0; i < 10; ++i) {
      co_await limiter.wait();
      at.push_back(static_cast<long>(m_clock->since_start().count()));
    }
    // A caller that comes 200 ms after the last slot goes at once.
    m_clock->advance(200ms);
    // The tenth caller went at 450, so the clock now stands at 650, past the next slot at 500. The
    // measured wait is therefore 0.
    const auto before = m_clock->since_start().count();
    co_await limiter.wait();
    at.push_back(static_cast<long>(m_clock->since_start().count() - before));
    co_return at;
  });
  EXPECT_EQ(released, (std::vector<long>{0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 0}));
}

TEST_F(PacingTest, TheSchedulerSpacesStartsAndCoolDownsHoldThem) {
  MatrixScheduler scheduler(m_clock);
  auto starts = run_coroutine(executor(), [&]() -> asio::awaitable<std::vector<long>> {
    std::vector<long> at;
    for (int i = 0; i < 3; ++i) {
      // The permit is returned at the end of each pass, so only the start spacing can delay the
      // next one: 0, 10, 20.
      auto permit = co_await scheduler.acquire();
      at.push_back(static_cast<long>(m_clock->since_start().count()));
    }
    scheduler.cool_down(4s);
    scheduler.cool_down(1s);  // never shortens the pause in force
    auto permit = co_await scheduler.acquire();
    at.push_back(static_cast<long>(m_clock->since_start().count()));
    co_return at;
  });
  // The pause of 4 s begins at 20 and ends at 4020. The second one would have ended at 1020, and
  // the ordinary spacing at 30.
  EXPECT_EQ(starts, (std::vector<long>{0, 10, 20, 4020}));
}

TEST_F(PacingTest, TheThirtyThirdCheckWaitsForAPermit) {
  MatrixScheduler scheduler(m_clock);
  auto outcome = run_coroutine(executor(), [&]() -> asio::awaitable<std::pair<bool, long>> {
    std::vector<runtime::SemaphorePermit> held;
    // Keeping every permit uses them all up. The 32 starts fall at 0, 10 and so on up to 310 on
    // the virtual clock.
    for (std::size_t i = 0; i < matrix_permits; ++i) held.push_back(co_await scheduler.acquire());
    // The 33rd waits on a strand of its own; give it time to queue.
    bool got = false;
    auto waiter = asio::co_spawn(
        asio::make_strand(co_await asio::this_coro::executor),
        [&]() -> asio::awaitable<void> {
          auto permit = co_await scheduler.acquire();
          got = true;
        },
        asio::use_awaitable);
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    const bool early = got;
    // The real pause above doesn't move the virtual clock, so the difference taken from here is
    // the start spacing alone.
    const auto released_at = m_clock->since_start().count();
    held.pop_back();
    co_await std::move(waiter);
    co_return std::pair{early, static_cast<long>(m_clock->since_start().count() - released_at)};
  });
  EXPECT_FALSE(outcome.first) << "a 33rd check started while 32 permits were out";
  // The last of the 32 starts was at 310, so the next may go at 320, which is 10 after the
  // release.
  EXPECT_EQ(outcome.second, 10) << "the freed permit skipped the start spacing";
}

TEST_F(OperationTest, AStopEndsAPacedWaitAtOnceAndReturnsItsPermit) {
  auto begun = begin("paced");
  MatrixScheduler& scheduler = m_control.matrix_scheduler();
  // Holds back the next start for an hour, so the acquire below stays pending until it is
  // cancelled.
  scheduler.cool_down(std::chrono::hours{1});
  auto future = test_support::start_coroutine(executor(), [&]() -> asio::awaitable<bool> {
    auto waited = co_await begun.operation.run(scheduler.acquire());
    co_return !waited && waited.error() == RbacStopReason::cancelled;
  });
  EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
  const auto cancelled_at = Clock::now();
  ASSERT_TRUE(m_control.cancel("paced"));
  EXPECT_TRUE(test_support::wait_for_coroutine(std::move(future), std::chrono::milliseconds{5000}));
  EXPECT_LT(Clock::now() - cancelled_at, 1s);
  // A full count shows that ending the wait left no permit checked out, which would otherwise
  // shrink the capacity for later checks.
  EXPECT_EQ(scheduler.available_permits(), matrix_permits) << "the abandoned wait kept its permit";

  // The same for the rate limiter, whose next slot is far away after many reservations.
  RbacRateLimiter& limiter = m_control.rate_limiter();
  // The first request stays cancelled for good, so this part needs a new one.
  auto second = begin("limited");
  auto limited = test_support::start_coroutine(executor(), [&]() -> asio::awaitable<bool> {
    // The calls run one after another, 50 ms apart, so all 100 would take about 4.95 s. The cancel
    // after 200 ms lands well before the loop ends.
    for (int i = 0; i < 100; ++i) {
      auto waited = co_await second.operation.run(limiter.wait());
      if (!waited) co_return waited.error() == RbacStopReason::cancelled;
    }
    co_return false;
  });
  EXPECT_EQ(limited.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(m_control.cancel("limited"));
  EXPECT_TRUE(test_support::wait_for_coroutine(std::move(limited), std::chrono::milliseconds{5000}));
}

}  // namespace
}  // namespace quelmar::cluster_operation
