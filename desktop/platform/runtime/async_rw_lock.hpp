/// Fair async read-write lock for coroutines: readers share, a writer is alone, and requests are
/// served in arrival order, so a waiting writer holds back every reader that comes after it
/// (a stream of readers cannot starve a writer). Consecutive queued readers are let in together.
/// A waiter cancelled while queued leaves without a hold and lets in whoever it was blocking.
/// Lock and release from any thread; waiters resume on their own executors.
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace quelmar::runtime {

class AsyncRwLock;
using ReadGuard = detail::Lease<AsyncRwLock, 0>;
using WriteGuard = detail::Lease<AsyncRwLock, 1>;

class AsyncRwLock final : private detail::WaitHost {
 public:
  AsyncRwLock() = default;

  /// Cancelled waits throw boost::system::system_error(operation_aborted).
  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  /// The guards hold nothing when the lock cannot be had at once or someone is queued.
  ReadGuard try_read();
  WriteGuard try_write();

 private:
  template <class, int>
  friend class detail::Lease;

  bool try_take_locked(std::uint64_t arg) override;
  void after_cancel_locked(detail::Wakeups& woken) override;
  void give_back(int kind) noexcept;
  void admit_locked(detail::Wakeups& woken) noexcept;

  std::size_t m_readers = 0;
  bool m_writer = false;
};

}  // namespace quelmar::runtime
