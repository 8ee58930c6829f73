/*
 * Grants and takes back shared and exclusive holds. try_take_locked decides on an immediate grant
 * and refuses while anyone is queued. A returned hold or a cancelled waiter leads to admit_locked,
 * which passes the lock to the front of the queue under the same mutex.
 */
#include "runtime/async_rw_lock.hpp"

namespace quelmar::runtime {
namespace {

// These must equal the 0 and 1 in the ReadGuard and WriteGuard aliases, since give_back compares
// its kind with write_side.
constexpr std::uint64_t read_side = 0;
constexpr std::uint64_t write_side = 1;

}  // namespace

asio::awaitable<ReadGuard> AsyncRwLock::read() {
  co_await wait(read_side);
  co_return ReadGuard(this);
}

asio::awaitable<WriteGuard> AsyncRwLock::write() {
  co_await wait(write_side);
  co_return WriteGuard(this);
}

ReadGuard AsyncRwLock::try_read() {
  std::lock_guard lock(m_mutex);
  if (try_take_locked(read_side)) return ReadGuard(this);
  return {};
}

WriteGuard AsyncRwLock::try_write() {
  std::lock_guard lock(m_mutex);
  if (try_take_locked(write_side)) return WriteGuard(this);
  return {};
}

bool AsyncRwLock::try_take_locked(std::uint64_t side) {
  // With one reader in and a writer queued, m_writer is still false; the queue check is what
  // refuses a new reader.
  if (m_writer || has_waiters_locked()) return false;
  if (side == write_side) {
    if (m_readers != 0) return false;
    m_writer = true;
    return true;
  }
  ++m_readers;
  return true;
}

void AsyncRwLock::after_cancel_locked(detail::Wakeups& woken) {
  admit_locked(woken);
}

void AsyncRwLock::give_back(int kind) noexcept {
  // Declared before the lock, so it is destroyed after the mutex has been released.
  detail::Wakeups woken;
  std::lock_guard lock(m_mutex);
  if (static_cast<std::uint64_t>(kind) == write_side) {
    m_writer = false;
  } else {
    --m_readers;
  }
  admit_locked(woken);
}

// Lets in, from the front of the queue, either one writer or every reader up to the next writer.
void AsyncRwLock::admit_locked(detail::Wakeups& woken) noexcept {
  while (!m_writer && has_waiters_locked()) {
    if (front_arg_locked() == write_side) {
      // The writer stays queued; the give_back that brings m_readers to 0 comes through here again
      // and admits it.
      if (m_readers != 0) return;
      m_writer = true;
      wake_front_locked(woken);
      return;
    }
    // Counted on the waiter's behalf before it resumes, so no writer can slip in between.
    ++m_readers;
    wake_front_locked(woken);
  }
}

}  // namespace quelmar::runtime
