/*
 * Drives begin and cancel through their registered commands and checks the ids, the liveness and
 * the two counters they leave behind. A table of short sequences covers the order rules, and
 * coroutines started beside the test thread cover the waiting and the commit lock. That something
 * is still blocked is judged by a short wait that must time out.
 */
#include "kubeconfig/context_transaction.hpp"

#include <future>

#include <gtest/gtest.h>

#include "kubernetes/kubernetes.hpp"
#include "testing/command_harness.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::context_transaction {
namespace {

using Json = nlohmann::json;
using test_support::run_coroutine;
using test_support::start_coroutine;

constexpr std::uint64_t largest = 18446744073709551615ull;
// Long enough for a wrongly released waiter to show; a passing test spends this time in full at
// each such check.
constexpr auto not_yet = std::chrono::milliseconds{150};

struct CountingSetups final : SetupCancellation {
  std::atomic<int> moved{0};
  void cancel_running_setups() override { ++moved; }
};

class ContextTransactionTest : public ::testing::Test {
 protected:
  ContextTransactionTest() {
    EXPECT_TRUE(m_registry.add_all(commands(m_transactions, m_kube, m_setups)));
    m_harness = std::make_unique<test_support::Harness>(m_registry);
  }
  dispatcher::Answer call(const std::string& command, std::uint64_t id) {
    return m_harness->invoke(command, Json{{"transactionId", id}}.dump());
  }
  boost::asio::any_io_executor executor() { return m_harness->executor(); }

  dispatcher::Registry m_registry;
  kubernetes::KubeState m_kube;
  CountingSetups m_setups;
  ContextTransactionState m_transactions;
  // Declared last and therefore destroyed first, before the registry and the states whose
  // references the commands hold.
  std::unique_ptr<test_support::Harness> m_harness;
};

// Each case gets its own state, so counts and ids start from 0. A refused begin and a stale cancel
// don't move the counters: begin 5, cancel 5, cancel 5, begin 5 gives 1 + 1 + 1 + 0 = 3.
TEST_F(ContextTransactionTest, SequencesOfBeginAndCancel) {
  struct Step {
    const char* command;  // "begin" or "cancel"
    std::uint64_t id;
    const char* answer;  // the wire answer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t current;
    std::uint64_t cancelled;
    int moved;  // how often both counters moved
  };
  const char* superseded = R"("__CONTEXT_TRANSACTION_SUPERSEDED__")";
  const std::vector<Case> cases = {
      {"id 0 before anything", {{"begin", 0, R"("Context transaction id must be positive")"}}, 0, 0, 0},
      {"begin twice", {{"begin", 5, "null"}, {"begin", 5, superseded}}, 5, 0, 1},
      {"newer then older", {{"begin", 5, "null"}, {"begin", 7, "null"}, {"begin", 6, superseded}}, 7, 0, 2},
      {"cancel twice moves twice, a cancelled id cannot begin again",
       {{"begin", 5, "null"}, {"cancel", 5, "null"}, {"cancel", 5, "null"}, {"begin", 5, superseded}},
       5,
       5,
       3},
      {"a newer begin clears the cancel", {{"begin", 5, "null"}, {"cancel", 5, "null"}, {"begin", 6, "null"}}, 6, 0, 3},
      {"a stale cancel does nothing", {{"begin", 5, "null"}, {"cancel", 4, "null"}, {"cancel", 0, "null"}}, 5, 0, 1},
      {"the largest id once", {{"begin", largest, "null"}, {"begin", largest, superseded}}, largest, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextTransactionState transactions;
    kubernetes::KubeState kube;
    CountingSetups setups;
    dispatcher::Registry registry;
    ASSERT_TRUE(registry.add_all(commands(transactions, kube, setups)));
    test_support::Harness harness(registry);
    for (const auto& step : c.steps) {
      const std::string command = std::string(step.command) + "_context_transaction";
      auto a = harness.invoke(command, Json{{"transactionId", step.id}}.dump());
      EXPECT_EQ(a.json, step.answer) << command << " " << step.id;
    }
    EXPECT_EQ(transactions.current_id(), c.current);
    EXPECT_EQ(transactions.cancelled_id(), c.cancelled);
    EXPECT_EQ(setups.moved.load(), c.moved);
    EXPECT_EQ(kube.change_counter.load(), static_cast<std::uint64_t>(c.moved));
    EXPECT_TRUE(transactions.is_live(c.current) == (c.current != 0 && c.cancelled != c.current));
    // For the largest id the addition wraps to 0, which isn't live either.
    EXPECT_FALSE(transactions.is_live(c.current + 1));
  }
}

// Id 0 equals the initial current id, but the initial cancel mark is 0 too, so the liveness check
// fails for it as it does for 1.
TEST_F(ContextTransactionTest, NothingIsLiveBeforeTheFirstBegin) {
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(m_transactions.ensure_current(id));
    auto guard = run_coroutine(executor(), [&] { return m_transactions.commit_guard(id); });
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().message(), superseded_message);
    run_coroutine(executor(), [&] { return m_transactions.wait_for_cancellation(id); });  // completes at once
  }
}

TEST_F(ContextTransactionTest, ANewerBeginOrACancelWakesTheWaiter) {
  for (const char* second : {"begin", "cancel"}) {
    SCOPED_TRACE(second);
    // Ten above whatever the previous round left: the first round uses 10 and begins 11, the
    // second uses 21 and cancels 21.
    const std::uint64_t id = m_transactions.current_id() + 10;
    ASSERT_TRUE(call("begin_context_transaction", id).ok);
    auto waiting = start_coroutine(executor(), [&] { return m_transactions.wait_for_cancellation(id); });
    EXPECT_EQ(waiting.wait_for(not_yet), std::future_status::timeout);
    const std::uint64_t next = std::string(second) == "begin" ? id + 1 : id;
    ASSERT_TRUE(call(std::string(second) + "_context_transaction", next).ok);
    test_support::wait_for_coroutine(std::move(waiting));
    EXPECT_FALSE(m_transactions.ensure_current(id));
  }
}

TEST_F(ContextTransactionTest, AHeldCommitGuardDelaysABeginAndTheNextStepFails) {
  ASSERT_TRUE(call("begin_context_transaction", 5).ok);
  std::promise<void> release;
  std::promise<void> held;
  auto step = start_coroutine(executor(), [&]() -> boost::asio::awaitable<Result<void>> {
    auto guard = co_await m_transactions.commit_guard(5);
    // Signalled before the result is looked at, so that a refused guard can't leave the test
    // waiting for `held`.
    held.set_value();
    if (!guard) co_return fail(guard.error());
    // the commit step: it runs under the ids it checked
    release.get_future().wait();
    // Checked while the share is still held, so the begin of 6 can't have stored its id yet.
    co_return m_transactions.ensure_current(5);
  });
  held.get_future().wait();
  // The call blocks until the answer comes, so it needs a thread of its own while the test thread
  // observes it and then releases the step.
  auto begin = std::async(std::launch::async, [&] { return call("begin_context_transaction", 6); });
  EXPECT_EQ(begin.wait_for(not_yet), std::future_status::timeout) << "begin ran during a commit step";
  release.set_value();
  EXPECT_TRUE(test_support::wait_for_coroutine(std::move(step))) << "the commit step saw a newer id";
  EXPECT_TRUE(begin.get().ok);
  auto next = run_coroutine(executor(), [&] { return m_transactions.commit_guard(5); });
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), superseded_message);
}

}  // namespace
}  // namespace quelmar::context_transaction
