/// FIFO async mutex for coroutines: `auto guard = co_await mutex.lock();` holds it until the guard
/// is destroyed or released. A release hands the lock straight to the oldest waiter, so nobody can
/// barge in between. A waiter cancelled while queued leaves without the lock and without
/// disturbing the others. Lock and release from any thread; waiters resume on their own executors.
/// Never hold a std::mutex across `co_await lock()`.
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>

namespace quelmar::runtime {

class AsyncMutex;
using MutexGuard = detail::Lease<AsyncMutex>;

class AsyncMutex final : private detail::WaitHost {
 public:
  AsyncMutex() = default;

  /// Waits its turn. A cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<MutexGuard> lock();
  /// The guard holds nothing when the mutex is locked or someone is queued for it.
  MutexGuard try_lock();

 private:
  template <class, int>
  friend class detail::Lease;

  bool try_take_locked(std::uint64_t arg) override;
  void give_back(int kind) noexcept;

  bool m_locked = false;
};

}  // namespace quelmar::runtime
