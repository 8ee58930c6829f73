/// Context transactions: the cancel-and-supersede protocol of context switches and proxy
/// set-ups. The page numbers each operation; begin makes an id current, cancel marks it
/// cancelled. Operations run one at a time under the operation guard, commit each step under
/// a commit guard (the read side of a fair lock whose write side begin and cancel take), check
/// their id between steps, and race long steps against wait_for_cancellation. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"
#include "runtime/notify.hpp"
#include "runtime/race.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}
namespace quelmar::kubernetes {
class KubeState;
}

namespace quelmar::context_transaction {

inline constexpr std::string_view superseded_message = "__CONTEXT_TRANSACTION_SUPERSEDED__";
inline constexpr std::string_view zero_id_message = "Context transaction id must be positive";

/// A fresh `Kubernetes` error with the superseded text.
QuelmarError superseded_error();

/// Why a raced step did not finish: its transaction stopped being live.
struct Superseded {};

class ContextTransactionState {
 public:
  ContextTransactionState() = default;
  ContextTransactionState(const ContextTransactionState&) = delete;
  ContextTransactionState& operator=(const ContextTransactionState&) = delete;

  /// Makes `id` current (id 0 and ids not above the current one are refused).
  boost::asio::awaitable<Result<void>> begin(std::uint64_t id);
  /// Marks `id` cancelled when it is the current one; whether it was.
  boost::asio::awaitable<bool> cancel(std::uint64_t id);

  /// Current and not cancelled. Two atomic loads, no lock.
  [[nodiscard]] bool is_live(std::uint64_t id) const noexcept;
  [[nodiscard]] Result<void> ensure_current(std::uint64_t id) const;
  /// Completes once `id` is not live (at once when it is not).
  boost::asio::awaitable<void> wait_for_cancellation(std::uint64_t id);
  /// Held for a whole context operation; operations queue in arrival order.
  boost::asio::awaitable<runtime::MutexGuard> operation_guard();
  /// A read share of the commit lock for one commit step, or the superseded error.
  boost::asio::awaitable<Result<runtime::ReadGuard>> commit_guard(std::uint64_t id);
  /// A read share without the id check: for undoing a step of a cancelled transaction while
  /// no begin can slip in.
  boost::asio::awaitable<runtime::ReadGuard> commit_share();

  [[nodiscard]] std::uint64_t current_id() const noexcept { return m_current.load(); }
  [[nodiscard]] std::uint64_t cancelled_id() const noexcept { return m_cancelled.load(); }

  /// The step's result, or Superseded once `id` stopped being live; a transaction that ended
  /// before the step finished wins over the step, whose result is dropped.
  template <class T>
  boost::asio::awaitable<runtime::Raced<T, Superseded>> race(std::uint64_t id, boost::asio::awaitable<T> step) {
    auto stop_wait = superseded_wait(id);
    auto recheck = [this, id]() -> std::optional<Superseded> {
      if (is_live(id)) return std::nullopt;
      return Superseded{};
    };
    co_return co_await runtime::race_with_stop(std::move(step), std::move(stop_wait), std::move(recheck));
  }

 private:
  boost::asio::awaitable<Superseded> superseded_wait(std::uint64_t id);

  runtime::Notify m_notifier;
  runtime::AsyncRwLock m_commit_lock;
  std::atomic<std::uint64_t> m_current{0};
  std::atomic<std::uint64_t> m_cancelled{0};
  runtime::AsyncMutex m_operation;
};

/// What else a begin or a current-id cancel moves: the proxies' tunnel set-up counter, so
/// that a tunnel set-up still running gives up. The proxies module implements it.
class SetupCancellation {
 public:
  virtual void cancel_running_setups() = 0;

 protected:
  ~SetupCancellation() = default;
};

/// begin_context_transaction and cancel_context_transaction.
std::vector<dispatcher::CommandDesc> commands(ContextTransactionState& transactions, kubernetes::KubeState& kube,
                                              SetupCancellation& setups);

}  // namespace quelmar::context_transaction
