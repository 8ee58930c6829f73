/*
 * Hands out counted permits over WaitHost's queue, where a returned permit skips the count if
 * someone waits.
 */
#include "runtime/semaphore.hpp"

namespace quelmar::runtime {

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  // Returns once a permit was taken for this caller; if it throws, none was.
  co_await wait(0);
  co_return SemaphorePermit(this);
}

SemaphorePermit Semaphore::try_acquire() {
  std::lock_guard lock(m_mutex);
  if (try_take_locked(0)) return SemaphorePermit(this);
  return {};
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(m_mutex);
  return m_available;
}

bool Semaphore::try_take_locked(std::uint64_t) {
  if (m_available == 0 || has_waiters_locked()) return false;
  --m_available;
  return true;
}

void Semaphore::give_back(int) noexcept {
  // Declared before the lock, so it is destroyed after the unlock and resumes the waiter outside
  // the mutex.
  detail::Wakeups woken;
  std::lock_guard lock(m_mutex);
  if (has_waiters_locked()) {
    wake_front_locked(woken);  // the permit passes on unchanged
  } else {
    ++m_available;
  }
}

}  // namespace quelmar::runtime
