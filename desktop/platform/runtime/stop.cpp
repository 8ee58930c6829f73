#include "runtime/stop.hpp"

#include "runtime/wait_host.hpp"

#include <atomic>

namespace quelmar::runtime {
namespace detail {

class StopState final : public WaitHost {
 public:
  bool stopped() const noexcept { return m_stopped.load(); }

  bool request() noexcept {
    Wakeups woken;
    std::lock_guard lock(m_mutex);
    if (m_stopped.load()) return false;
    m_stopped.store(true);
    wake_all_locked(woken);
    return true;
  }

  asio::awaitable<void> wait_stopped() { return wait(0); }

 private:
  bool try_take_locked(std::uint64_t) override { return m_stopped.load(); }

  std::atomic<bool> m_stopped{false};
};

}  // namespace detail

bool StopToken::stop_requested() const noexcept {
  return m_state != nullptr && m_state->stopped();
}

namespace {

// Takes the state by value so that the wait does not depend on the token it came from.
asio::awaitable<void> wait_for_stop(std::shared_ptr<detail::StopState> state) {
  co_await state->wait_stopped();
}

}  // namespace

asio::awaitable<void> StopToken::wait() const {
  // A token that cannot stop waits on a state of its own, which only cancellation ends.
  return wait_for_stop(m_state ? m_state : std::make_shared<detail::StopState>());
}

StopSource::StopSource() : m_state(std::make_shared<detail::StopState>()) {}

bool StopSource::request_stop() noexcept {
  return m_state->request();
}

bool StopSource::stop_requested() const noexcept {
  return m_state->stopped();
}

}  // namespace quelmar::runtime
