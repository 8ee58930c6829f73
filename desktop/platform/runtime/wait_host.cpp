#include "runtime/wait_host.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace quelmar::runtime::detail {

/// One suspended coroutine. While `queued` it belongs to its host's list (guarded by the host's
/// mutex); once taken off it is resumed through resume(), which deletes it on the waiter's own
/// executor after detaching it from the cancellation slot.
struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  /// Posts the completion to the waiter's executor; the waiter deletes itself there.
  virtual void resume() noexcept = 0;
  /// Destroys the waiter without resuming it.
  virtual void abandon() noexcept = 0;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  std::uint64_t arg = 0;
  bool queued = false;
  boost::system::error_code result;
};

namespace {

// The cancellation slot is touched only on the waiter's executor: emplaced during initiation,
// emitted into by the coroutine's own cancellation machinery, cleared in finish(). That is why
// tasks run on strands (Runtime::spawn).
template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  HandlerWaiter(Handler handler, asio::cancellation_slot slot, std::uint64_t waiter_arg)
      : m_handler(std::move(handler)), m_slot(slot) {
    arg = waiter_arg;
  }

  void resume() noexcept override {
    auto executor = asio::get_associated_executor(m_handler);
    asio::post(executor, [self = std::unique_ptr<HandlerWaiter>(this)]() mutable { self->finish(); });
  }

  void abandon() noexcept override {
    if (m_slot.is_connected()) m_slot.clear();
    delete this;
  }

 private:
  void finish() {
    if (m_slot.is_connected()) m_slot.clear();
    Handler handler = std::move(m_handler);
    const boost::system::error_code ec = result;
    std::move(handler)(ec);
  }

  Handler m_handler;
  asio::cancellation_slot m_slot;
};

}  // namespace

struct WaitHost::Canceller {
  WaitHost* host;
  Waiter* waiter;

  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) host->cancel(waiter);
  }
};

Wakeups::~Wakeups() {
  while (Waiter* waiter = m_head) {
    m_head = waiter->next;
    waiter->next = nullptr;
    waiter->resume();
  }
}

void Wakeups::add(Waiter* waiter, bool granted) noexcept {
  waiter->queued = false;
  waiter->result = granted ? boost::system::error_code{} : boost::system::error_code{asio::error::operation_aborted};
  waiter->prev = nullptr;
  waiter->next = nullptr;
  if (m_tail != nullptr) {
    m_tail->next = waiter;
  } else {
    m_head = waiter;
  }
  m_tail = waiter;
}

WaitHost::~WaitHost() {
  Waiter* waiter = nullptr;
  {
    std::lock_guard lock(m_mutex);
    waiter = m_head;
    m_head = m_tail = nullptr;
  }
  while (waiter != nullptr) {
    Waiter* next = waiter->next;
    waiter->queued = false;
    waiter->abandon();
    waiter = next;
  }
}

asio::awaitable<void> WaitHost::wait(std::uint64_t arg) {
  {
    std::lock_guard lock(m_mutex);
    if (try_take_locked(arg)) co_return;
  }
  auto initiate = [this, arg](auto handler) {
    using Handler = std::decay_t<decltype(handler)>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto* waiter = new HandlerWaiter<Handler>(std::move(handler), slot, arg);
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{this, waiter});
    enqueue_or_take(waiter);
  };
  auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(boost::system::error_code)>(std::move(initiate),
                                                                                                    use_nothrow);
  if (ec) throw boost::system::system_error(ec);
}

void WaitHost::after_cancel_locked(Wakeups&) {}

std::uint64_t WaitHost::front_arg_locked() const noexcept {
  return m_head != nullptr ? m_head->arg : 0;
}

void WaitHost::wake_front_locked(Wakeups& woken) noexcept {
  if (Waiter* waiter = m_head) {
    unlink_locked(waiter);
    woken.add(waiter, true);
  }
}

void WaitHost::wake_all_locked(Wakeups& woken) noexcept {
  while (m_head != nullptr) wake_front_locked(woken);
}

void WaitHost::enqueue_or_take(Waiter* waiter) {
  Wakeups woken;
  std::lock_guard lock(m_mutex);
  if (try_take_locked(waiter->arg)) {
    woken.add(waiter, true);
    return;
  }
  push_back_locked(waiter);
}

void WaitHost::cancel(Waiter* waiter) {
  Wakeups woken;
  std::lock_guard lock(m_mutex);
  if (!waiter->queued) return;  // already handed what it waited for; its lease gives it back
  unlink_locked(waiter);
  woken.add(waiter, false);
  after_cancel_locked(woken);
}

void WaitHost::push_back_locked(Waiter* waiter) noexcept {
  waiter->queued = true;
  waiter->next = nullptr;
  waiter->prev = m_tail;
  if (m_tail != nullptr) {
    m_tail->next = waiter;
  } else {
    m_head = waiter;
  }
  m_tail = waiter;
}

void WaitHost::unlink_locked(Waiter* waiter) noexcept {
  if (waiter->prev != nullptr) {
    waiter->prev->next = waiter->next;
  } else {
    m_head = waiter->next;
  }
  if (waiter->next != nullptr) {
    waiter->next->prev = waiter->prev;
  } else {
    m_tail = waiter->prev;
  }
  waiter->prev = waiter->next = nullptr;
  waiter->queued = false;
}

}  // namespace quelmar::runtime::detail
