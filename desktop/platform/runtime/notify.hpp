/// Wake-all notifier without a stored permit: notify_all() wakes every waiter registered before
/// it and nobody later. Registering is reading generation(); to wait for a condition without
/// losing a wake-up between the check and the wait, read the generation first, then check, then
///   for (;;) { auto seen = n.generation(); if (done()) break; co_await n.wait(seen); }
/// notify_all() may be called from any thread; waiters resume on their own executors.
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>

namespace quelmar::runtime {

class Notify final : private detail::WaitHost {
 public:
  Notify() = default;

  /// Counts the notify_all() calls so far; lock-free.
  std::uint64_t generation() const noexcept { return m_generation.load(); }
  /// Wakes every current waiter.
  void notify_all();
  /// Completes once a notify_all() has happened after `seen` was read: at once when one already
  /// has. A cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<void> wait(std::uint64_t seen);

 private:
  bool try_take_locked(std::uint64_t seen) override;

  std::atomic<std::uint64_t> m_generation{0};
};

}  // namespace quelmar::runtime
