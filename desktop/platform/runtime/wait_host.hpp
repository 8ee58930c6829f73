/// The waiting list under every async primitive of this library: a FIFO of suspended coroutines
/// behind one std::mutex, woken by a release on any thread and resumed on their own executors.
/// A waiter whose coroutine is cancelled through its cancellation slot leaves the list without
/// taking anything. Internal to the runtime library: primitives derive from WaitHost; the policy
/// (what may be taken, whom a release wakes) is theirs.
#pragma once

#include "runtime/asio.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>

namespace quelmar::runtime::detail {

struct Waiter;

/// Waiters taken off a list while its lock is held; they are resumed when this object is
/// destroyed. Declare it before the lock guard so that the lock is released first.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

  /// `granted` false resumes the waiter with operation_aborted.
  void add(Waiter* waiter, bool granted) noexcept;

 private:
  Waiter* m_head = nullptr;
  Waiter* m_tail = nullptr;
};

class WaitHost {
 public:
  WaitHost(const WaitHost&) = delete;
  WaitHost& operator=(const WaitHost&) = delete;

 protected:
  WaitHost() = default;
  /// Destroys the coroutines still waiting. The runtime's io_context must still exist then, so
  /// build the Runtime before, and destroy it after, every primitive that may have waiters.
  virtual ~WaitHost();

  /// Completes at once when try_take_locked(arg) succeeds, else queues the caller until a
  /// release hands it over with wake_front_locked()/wake_all_locked(). A cancelled wait throws
  /// boost::system::system_error(operation_aborted), as Asio operations do under use_awaitable.
  asio::awaitable<void> wait(std::uint64_t arg);

  /// Called with m_mutex held, before queueing a waiter; true takes the resource for it.
  virtual bool try_take_locked(std::uint64_t arg) = 0;
  /// Called with m_mutex held after a cancelled waiter left the list.
  virtual void after_cancel_locked(Wakeups& woken);

  bool has_waiters_locked() const noexcept { return m_head != nullptr; }
  std::uint64_t front_arg_locked() const noexcept;
  void wake_front_locked(Wakeups& woken) noexcept;
  void wake_all_locked(Wakeups& woken) noexcept;

  mutable std::mutex m_mutex;

 private:
  struct Canceller;

  void enqueue_or_take(Waiter* waiter);
  void cancel(Waiter* waiter);
  void push_back_locked(Waiter* waiter) noexcept;
  void unlink_locked(Waiter* waiter) noexcept;

  Waiter* m_head = nullptr;
  Waiter* m_tail = nullptr;
};

/// Owns one hold on a primitive (a lock, a read share, a permit) and gives it back when
/// destroyed or released. Move-only; a default-constructed lease holds nothing.
template <class Owner, int Kind = 0>
class Lease {
 public:
  Lease() noexcept = default;
  Lease(Lease&& other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      release();
      m_owner = other.m_owner;
      other.m_owner = nullptr;
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  explicit operator bool() const noexcept { return m_owner != nullptr; }
  bool holds() const noexcept { return m_owner != nullptr; }

  void release() noexcept {
    if (Owner* owner = m_owner) {
      m_owner = nullptr;
      owner->give_back(Kind);
    }
  }

 private:
  friend Owner;
  explicit Lease(Owner* owner) noexcept : m_owner(owner) {}

  Owner* m_owner = nullptr;
};

}  // namespace quelmar::runtime::detail
