/// A value reached only through its async mutex: `auto v = co_await guarded.lock();` holds the
/// lock while `v` lives and gives the value as `*v` or `v->...`. The rules of AsyncMutex apply
/// (FIFO, never held under a std::mutex across the wait); lock orders are the owner's.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace quelmar::runtime {

template <class T>
class AsyncGuarded {
 public:
  /// The value while the lock is held.
  class Locked {
   public:
    T& operator*() const noexcept { return *m_value; }
    T* operator->() const noexcept { return m_value; }

   private:
    friend class AsyncGuarded;
    Locked(MutexGuard guard, T& value) noexcept : m_guard(std::move(guard)), m_value(&value) {}

    MutexGuard m_guard;
    T* m_value;
  };

  AsyncGuarded() = default;
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  /// Waits its turn. A cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<Locked> lock() {
    auto guard = co_await m_mutex.lock();
    co_return Locked(std::move(guard), m_value);
  }
  /// None when the mutex is locked or someone is queued for it.
  std::optional<Locked> try_lock() {
    auto guard = m_mutex.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(guard), m_value);
  }

 private:
  AsyncMutex m_mutex;
  T m_value{};
};

}  // namespace quelmar::runtime
