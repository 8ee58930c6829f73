/*
 * Wakes waiters by counting: a wait is over once the generation differs from the one its caller
 * read.
 */
#include "runtime/notify.hpp"

namespace quelmar::runtime {

void Notify::notify_all() {
  detail::Wakeups woken;
  std::lock_guard lock(m_mutex);
  // Raised before the wake-up, under the mutex, so a woken waiter finds a changed generation.
  m_generation.fetch_add(1);
  wake_all_locked(woken);
}

asio::awaitable<void> Notify::wait(std::uint64_t seen) {
  return detail::WaitHost::wait(seen);
}

bool Notify::try_take_locked(std::uint64_t seen) {
  return m_generation.load() != seen;
}

}  // namespace quelmar::runtime
