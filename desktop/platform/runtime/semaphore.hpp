/// FIFO async counting semaphore: `auto permit = co_await sem.acquire();` holds one permit until
/// the permit is destroyed or released. Released permits go straight to the oldest waiter, so a
/// later caller never overtakes a queued one. A waiter cancelled while queued takes no permit.
/// Acquire and release from any thread; waiters resume on their own executors.
#pragma once

#include "runtime/wait_host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace quelmar::runtime {

class Semaphore;
using SemaphorePermit = detail::Lease<Semaphore>;

class Semaphore final : private detail::WaitHost {
 public:
  explicit Semaphore(std::size_t permits) noexcept : m_available(permits) {}

  /// Waits for a permit. A cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<SemaphorePermit> acquire();
  /// The permit holds nothing when none is free or someone is queued for one.
  SemaphorePermit try_acquire();
  /// Permits free right now (a snapshot).
  std::size_t available() const;

 private:
  template <class, int>
  friend class detail::Lease;

  bool try_take_locked(std::uint64_t arg) override;
  void give_back(int kind) noexcept;

  std::size_t m_available;
};

}  // namespace quelmar::runtime
