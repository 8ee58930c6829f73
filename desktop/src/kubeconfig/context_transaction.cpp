/*
 * Keeps the number of the one context operation that may still take effect, and lets a newer
 * number or a cancel stop it. A begin or cancel waits for the write side of the commit lock,
 * changes the two atomics and wakes the waiters, so it can't land in the middle of a commit step
 * that holds a read share. The two commands on top of this also move the tunnel set-up and change
 * counters, after the state has changed.
 */
#include "kubeconfig/context_transaction.hpp"

#include "app/dispatcher.hpp"
#include "kubernetes/kubernetes.hpp"

namespace quelmar::context_transaction {

namespace asio = boost::asio;

QuelmarError superseded_error() {
  return QuelmarError::kubernetes(std::string(superseded_message));
}

asio::awaitable<Result<void>> ContextTransactionState::begin(std::uint64_t id) {
  // 0 is the value of `m_current` before the first begin, so it can't serve as an id.
  if (id == 0) co_return fail(QuelmarError::kubernetes(std::string(zero_id_message)));
  auto held = co_await m_commit_lock.write();
  if (id <= m_current.load()) co_return fail(superseded_error());
  // The new id goes in first. If the cancel mark were cleared first, a cancelled 5 would look live
  // to the lock-free readers until 6 was stored.
  m_current.store(id);
  m_cancelled.store(0);
  m_notifier.notify_all();
  co_return Result<void>{};
}

asio::awaitable<bool> ContextTransactionState::cancel(std::uint64_t id) {
  auto held = co_await m_commit_lock.write();
  if (m_current.load() != id) co_return false;
  m_cancelled.store(id);
  m_notifier.notify_all();
  co_return true;
}

bool ContextTransactionState::is_live(std::uint64_t id) const noexcept {
  return m_current.load() == id && m_cancelled.load() != id;
}

Result<void> ContextTransactionState::ensure_current(std::uint64_t id) const {
  if (!is_live(id)) return fail(superseded_error());
  return {};
}

asio::awaitable<void> ContextTransactionState::wait_for_cancellation(std::uint64_t id) {
  for (;;) {
    // A notification between the check and the wait changes the generation, so waiting on the
    // earlier one returns instead of missing it.
    const auto seen = m_notifier.generation();  // registered before the check
    if (!is_live(id)) co_return;
    co_await m_notifier.wait(seen);
  }
}

asio::awaitable<Superseded> ContextTransactionState::superseded_wait(std::uint64_t id) {
  co_await wait_for_cancellation(id);
  co_return Superseded{};
}

asio::awaitable<runtime::MutexGuard> ContextTransactionState::operation_guard() {
  co_return co_await m_operation.lock();
}

asio::awaitable<Result<runtime::ReadGuard>> ContextTransactionState::commit_guard(std::uint64_t id) {
  // The share comes before the check: while it is held no begin or cancel can store, so an id
  // found live stays live until the guard is dropped.
  auto share = co_await m_commit_lock.read();
  if (!is_live(id)) co_return fail(superseded_error());
  co_return std::move(share);
}

asio::awaitable<runtime::ReadGuard> ContextTransactionState::commit_share() {
  co_return co_await m_commit_lock.read();
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

void move_counters(kubernetes::KubeState& kube, SetupCancellation& setups) {
  setups.cancel_running_setups();
  kube.change_counter.fetch_add(1);
}

asio::awaitable<Answer> begin_command(Invocation inv, ContextTransactionState& transactions,
                                      kubernetes::KubeState& kube, SetupCancellation& setups) {
  auto id = dispatcher::arg<std::uint64_t>(inv, "transactionId");
  if (!id) co_return Answer::error(id.error());
  if (auto begun = co_await transactions.begin(*id); !begun) co_return Answer::error(begun.error());
  move_counters(kube, setups);
  co_return Answer::null();
}

asio::awaitable<Answer> cancel_command(Invocation inv, ContextTransactionState& transactions,
                                       kubernetes::KubeState& kube, SetupCancellation& setups) {
  auto id = dispatcher::arg<std::uint64_t>(inv, "transactionId");
  if (!id) co_return Answer::error(id.error());
  // A cancel of an id that is no longer current moves nothing and still answers null.
  if (co_await transactions.cancel(*id)) move_counters(kube, setups);
  co_return Answer::null();
}

}  // namespace

std::vector<dispatcher::CommandDesc> commands(ContextTransactionState& transactions, kubernetes::KubeState& kube,
                                              SetupCancellation& setups) {
  using dispatcher::async_command;
  return {
      async_command("begin_context_transaction",
                    [&transactions, &kube, &setups](Invocation inv) {
                      return begin_command(std::move(inv), transactions, kube, setups);
                    }),
      async_command("cancel_context_transaction",
                    [&transactions, &kube, &setups](Invocation inv) {
                      return cancel_command(std::move(inv), transactions, kube, setups);
                    }),
  };
}

}  // namespace quelmar::context_transaction
