/// A one-way stop flag shared by a StopSource and its StopTokens. request_stop() may be called
/// from any thread, the GTK main thread included; coroutines check stop_requested() or
/// `co_await token.wait()`, which resumes them on their own executor. To race a step against a
/// stop, use run_until (runtime/race.hpp). This is the way to stop a task from another thread:
/// emitting an asio::cancellation_signal is only safe on the task's own strand.
#pragma once

#include "runtime/asio.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quelmar::runtime {

namespace detail {
class StopState;
}

class StopToken {
 public:
  /// A token no source can stop.
  StopToken() noexcept = default;

  bool stop_requested() const noexcept;
  bool stop_possible() const noexcept { return m_state != nullptr; }
  /// Completes once a stop is requested (at once if it already was); never for a token that
  /// cannot stop. A cancelled wait throws boost::system::system_error(operation_aborted).
  asio::awaitable<void> wait() const;

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> state) noexcept : m_state(std::move(state)) {}

  std::shared_ptr<detail::StopState> m_state;
};

class StopSource {
 public:
  StopSource();

  StopToken token() const noexcept { return StopToken(m_state); }
  /// True for the call that raised the stop, false when it was already raised.
  bool request_stop() noexcept;
  bool stop_requested() const noexcept;

 private:
  std::shared_ptr<detail::StopState> m_state;
};

}  // namespace quelmar::runtime
