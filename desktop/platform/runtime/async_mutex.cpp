/*
 * Implements a lock that a release passes straight to a queued waiter, and that is unlocked only
 * when nobody waits.
 */
#include "runtime/async_mutex.hpp"

namespace quelmar::runtime {

asio::awaitable<MutexGuard> AsyncMutex::lock() {
  co_await wait(0);
  co_return MutexGuard(this);
}

MutexGuard AsyncMutex::try_lock() {
  std::lock_guard lock(m_mutex);
  if (try_take_locked(0)) return MutexGuard(this);
  return {};
}

bool AsyncMutex::try_take_locked(std::uint64_t) {
  if (m_locked || has_waiters_locked()) return false;
  m_locked = true;
  return true;
}

void AsyncMutex::give_back(int) noexcept {
  // Declared before the lock guard, so it is destroyed after m_mutex has been released.
  detail::Wakeups woken;
  std::lock_guard lock(m_mutex);
  if (has_waiters_locked()) {
    wake_front_locked(woken);  // ownership passes on; m_locked stays true
  } else {
    m_locked = false;
  }
}

}  // namespace quelmar::runtime
