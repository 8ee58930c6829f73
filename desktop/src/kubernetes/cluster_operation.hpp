/// Cluster operation control shared by the RBAC viewer and the resource explorer: request ids
/// registered per control (at most 16 at once), a 30-second budget from registration, cancel
/// by id from any thread (the main thread's cancel commands included), a stop when the
/// session's change counter moves for requests without a named context, and the two pacing
/// devices every control carries (a 50 ms rate limiter and the matrix scheduler). Steps run
/// through RbacOperation::run on the command's strand; a stop raised first always wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <tl/expected.hpp>

#include "app/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/race.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/stop.hpp"

namespace quelmar::kube {
struct ClientError;
}
namespace quelmar::kubernetes {
class KubeState;
}
namespace quelmar::settings {
struct KubeconfigSourceRef;
}

namespace quelmar::cluster_operation {

inline constexpr auto operation_budget = std::chrono::seconds{30};
inline constexpr auto stop_poll_interval = std::chrono::milliseconds{50};
inline constexpr std::size_t max_active_requests = 16;
inline constexpr std::size_t max_request_id_bytes = 128;
inline constexpr auto rate_limit_spacing = std::chrono::milliseconds{50};
inline constexpr std::size_t matrix_permits = 32;
inline constexpr auto matrix_start_spacing = std::chrono::milliseconds{10};

inline constexpr std::string_view invalid_request_id_message = "Invalid RBAC request id";
inline constexpr std::string_view duplicate_request_message = "An RBAC request with this id is already active";
inline constexpr std::string_view too_many_requests_message =
    "Too many RBAC requests are active. Wait for one to finish";

enum class RbacStopReason { cancelled, context_changed, time_budget_reached };

/// "cancelled", "context changed", "time budget reached".
std::string_view stop_reason_text(RbacStopReason reason) noexcept;

/// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool valid_request_id(std::string_view id) noexcept;

using Clock = std::chrono::steady_clock;

/// The time source of the pacing devices; tests inject one whose sleeps move virtual time.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  /// Completes at `when` (at once when it has passed). A cancelled sleep throws.
  virtual boost::asio::awaitable<void> sleep_until(Clock::time_point when) = 0;
};

/// The monotonic clock and Asio timers.
std::shared_ptr<PacingClock> steady_pacing_clock();

/// Access reviews the server answers with HTTP 429 are sent at most this often, and each 429
/// pauses the pacing device for `retry_backoff`: max(2^attempt s, the server's hint).
inline constexpr int review_attempts = 3;
Clock::duration retry_backoff(int attempt, std::chrono::seconds hint);
/// For HTTP 429, the server's retry hint (0 s when it gave none); nullopt for any other error.
std::optional<std::chrono::seconds> too_many_requests_hint(const kube::ClientError& error);

/// Spaces single requests at least 50 ms apart, in arrival order. A caller abandoned while
/// sleeping keeps its slot, so later callers stay spaced after it.
class RbacRateLimiter {
 public:
  explicit RbacRateLimiter(std::shared_ptr<PacingClock> clock);
  boost::asio::awaitable<void> wait();
  /// Moves the next slot to at least now + delay (the server asked us to slow down); slots
  /// already handed out stay as they are, and a pause is never shortened.
  boost::asio::awaitable<void> cool_down(Clock::duration delay);

 private:
  struct State {
    runtime::AsyncMutex mutex;
    Clock::time_point next_slot;  // guarded by mutex
  };
  std::shared_ptr<PacingClock> m_clock;
  std::shared_ptr<State> m_state;
};

/// At most 32 checks in flight, starts at least 10 ms apart, and after HTTP 429 a pause of
/// the caller's back-off that holds every start not yet made.
class MatrixScheduler {
 public:
  explicit MatrixScheduler(std::shared_ptr<PacingClock> clock);
  /// The permit goes back to the pool when destroyed.
  boost::asio::awaitable<runtime::SemaphorePermit> acquire();
  /// Moves the next allowed start to at least now + delay; never shortens a pause.
  void cool_down(Clock::duration delay);
  /// Permits free right now (a snapshot).
  [[nodiscard]] std::size_t available_permits() const { return m_permits.available(); }

 private:
  std::shared_ptr<PacingClock> m_clock;
  runtime::Semaphore m_permits{matrix_permits};
  runtime::AsyncMutex m_start_gate;
  std::mutex m_next_mutex;
  Clock::time_point m_next_start;  // guarded by m_next_mutex
};

namespace detail {
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, runtime::StopSource> ids;  // guarded by mutex
};
}  // namespace detail

/// One command invocation's view of its registration. Cheap to copy; read-only.
class RbacOperation {
 public:
  /// The stop that holds right now, in the order cancelled, context changed, time budget.
  [[nodiscard]] std::optional<RbacStopReason> stop_now() const;
  /// Completes only once a stop condition holds. Cancels are seen at once, a moved counter
  /// within 50 ms, the deadline when it passes.
  boost::asio::awaitable<RbacStopReason> wait_for_stop() const;

  /// The step's own result, or the stop that came first. The step is abandoned (its pending
  /// I/O cancelled) when a stop wins.
  template <class T>
  boost::asio::awaitable<tl::expected<T, RbacStopReason>> run(boost::asio::awaitable<T> step) const {
    auto stop_wait = wait_for_stop();
    auto recheck = [this]() { return stop_now(); };
    co_return co_await runtime::race_with_stop(std::move(step), std::move(stop_wait), std::move(recheck));
  }

  [[nodiscard]] Clock::time_point deadline() const noexcept { return m_deadline; }

 private:
  friend class RbacOperationControl;
  const std::atomic<std::uint64_t>* m_counter = nullptr;  // null: the request named a context
  std::uint64_t m_counter_seen = 0;
  runtime::StopToken m_cancel;
  Clock::time_point m_deadline{};
};

/// Releases the request id when destroyed; any stop waiter still pending then ends as
/// cancelled.
class RbacOperationGuard {
 public:
  RbacOperationGuard(RbacOperationGuard&& other) noexcept = default;
  RbacOperationGuard& operator=(RbacOperationGuard&& other) noexcept;
  RbacOperationGuard(const RbacOperationGuard&) = delete;
  RbacOperationGuard& operator=(const RbacOperationGuard&) = delete;
  ~RbacOperationGuard();

 private:
  friend class RbacOperationControl;
  RbacOperationGuard(std::string id, std::shared_ptr<detail::Registry> registry)
      : m_id(std::move(id)), m_registry(std::move(registry)) {}
  void release() noexcept;
  std::string m_id;
  std::shared_ptr<detail::Registry> m_registry;
};

struct Begun {
  RbacOperationGuard guard;
  RbacOperation operation;
  /// Raises this operation's cancel and only this one's, whatever id is registered later.
  runtime::StopSource cancel;
};

class RbacOperationControl {
 public:
  explicit RbacOperationControl(std::shared_ptr<PacingClock> clock = steady_pacing_clock(),
                                Clock::duration budget = operation_budget);
  RbacOperationControl(const RbacOperationControl&) = delete;
  RbacOperationControl& operator=(const RbacOperationControl&) = delete;

  /// Registers `request_id`. `context`: the command's context argument; when absent the
  /// operation stops once `state`'s change counter moves.
  Result<Begun> begin(const kubernetes::KubeState& state, std::string_view request_id,
                      const std::optional<std::string>& context);
  /// Raises the stop of a registered id; an unknown valid id is no error and not remembered.
  Result<void> cancel(std::string_view request_id);

  [[nodiscard]] std::size_t active_count() const;
  RbacRateLimiter& rate_limiter() noexcept { return m_rate_limiter; }
  MatrixScheduler& matrix_scheduler() noexcept { return m_scheduler; }

 private:
  std::shared_ptr<detail::Registry> m_registry;
  std::shared_ptr<PacingClock> m_clock;
  Clock::duration m_budget;
  RbacRateLimiter m_rate_limiter;
  MatrixScheduler m_scheduler;
};

/// "Request " (explorer) or "RBAC request " (RBAC viewer) followed by the reason's text.
QuelmarError stop_error(std::string_view prefix, RbacStopReason reason);

inline constexpr std::string_view invalid_namespace_message = "Invalid namespace";

/// A namespace a page names, before it goes into a request path: 1 to 63 bytes, each a
/// lower-case ASCII letter, digit or "-"; otherwise "Invalid namespace".
Result<void> validate_namespace(std::string_view ns);

/// The part of a discovery cache key that says which kubeconfig a request's client comes
/// from (its type and path), then the context (or "<active>") and the change counter.
boost::asio::awaitable<Result<std::string>> client_cache_key(
    kubernetes::KubeState& kube, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source);

}  // namespace quelmar::cluster_operation
