#include "kubernetes/cluster_operation.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "kube/client.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubernetes.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "settings/settings.hpp"

namespace quelmar::cluster_operation {

std::string_view stop_reason_text(RbacStopReason reason) noexcept {
  switch (reason) {
    case RbacStopReason::cancelled: return "cancelled";
    case RbacStopReason::context_changed: return "context changed";
    case RbacStopReason::time_budget_reached: return "time budget reached";
  }
  return "cancelled";
}

bool valid_request_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > max_request_id_bytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

QuelmarError stop_error(std::string_view prefix, RbacStopReason reason) {
  std::string text(prefix);
  text += stop_reason_text(reason);
  return QuelmarError::kubernetes(std::move(text));
}

// ---- clock -----------------------------------------------------------------------------

namespace {

class SteadyPacingClock final : public PacingClock {
 public:
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
  asio::awaitable<void> sleep_until(Clock::time_point when) override {
    if (when <= Clock::now()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<PacingClock> steady_pacing_clock() {
  static const auto clock = std::make_shared<SteadyPacingClock>();
  return clock;
}

// ---- pacing ----------------------------------------------------------------------------

RbacRateLimiter::RbacRateLimiter(std::shared_ptr<PacingClock> clock)
    : m_clock(std::move(clock)), m_state(std::make_shared<State>()) {
  m_state->next_slot = m_clock->now();
}

asio::awaitable<void> RbacRateLimiter::wait() {
  auto state = m_state;
  auto clock = m_clock;
  Clock::time_point slot;
  {
    auto guard = co_await state->mutex.lock();
    slot = std::max(clock->now(), state->next_slot);
    state->next_slot = slot + rate_limit_spacing;
  }
  co_await clock->sleep_until(slot);
}

asio::awaitable<void> RbacRateLimiter::cool_down(Clock::duration delay) {
  auto state = m_state;
  auto guard = co_await state->mutex.lock();
  state->next_slot = std::max(state->next_slot, m_clock->now() + delay);
}

Clock::duration retry_backoff(int attempt, std::chrono::seconds hint) {
  return std::max<Clock::duration>(std::chrono::seconds{1LL << attempt}, hint);
}

std::optional<std::chrono::seconds> too_many_requests_hint(const kube::ClientError& error) {
  if (error.kind != kube::ClientError::Kind::http || error.http_status != 429) return std::nullopt;
  return error.status && error.status->retry_after ? *error.status->retry_after : std::chrono::seconds{0};
}

MatrixScheduler::MatrixScheduler(std::shared_ptr<PacingClock> clock) : m_clock(std::move(clock)) {
  m_next_start = m_clock->now();
}

asio::awaitable<runtime::SemaphorePermit> MatrixScheduler::acquire() {
  auto permit = co_await m_permits.acquire();
  auto gate = co_await m_start_gate.lock();
  for (;;) {
    Clock::time_point wait_until;
    {
      std::lock_guard lock(m_next_mutex);
      const auto now = m_clock->now();
      if (now >= m_next_start) {
        m_next_start = now + matrix_start_spacing;
        co_return permit;
      }
      wait_until = m_next_start;
    }
    co_await m_clock->sleep_until(wait_until);
  }
}

void MatrixScheduler::cool_down(Clock::duration delay) {
  std::lock_guard lock(m_next_mutex);
  m_next_start = std::max(m_next_start, m_clock->now() + delay);
}

// ---- operations ------------------------------------------------------------------------

std::optional<RbacStopReason> RbacOperation::stop_now() const {
  if (m_cancel.stop_requested()) return RbacStopReason::cancelled;
  if (m_counter != nullptr && m_counter->load() != m_counter_seen) return RbacStopReason::context_changed;
  if (Clock::now() >= m_deadline) return RbacStopReason::time_budget_reached;
  return std::nullopt;
}

asio::awaitable<RbacStopReason> RbacOperation::wait_for_stop() const {
  // Copies: the waiter must not depend on the operation object once it is racing.
  const RbacOperation self = *this;
  for (;;) {
    if (auto reason = self.stop_now()) co_return *reason;
    const auto until = std::min(Clock::now() + stop_poll_interval, self.m_deadline);
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    auto cancelled = self.m_cancel.wait();
    co_await runtime::first_of(std::move(cancelled), timer.async_wait(runtime::use_nothrow));
  }
}

RbacOperationGuard& RbacOperationGuard::operator=(RbacOperationGuard&& other) noexcept {
  if (this != &other) {
    release();
    m_id = std::move(other.m_id);
    m_registry = std::move(other.m_registry);
  }
  return *this;
}

RbacOperationGuard::~RbacOperationGuard() {
  release();
}

void RbacOperationGuard::release() noexcept {
  if (!m_registry) return;
  std::optional<runtime::StopSource> source;
  {
    std::lock_guard lock(m_registry->mutex);
    if (auto it = m_registry->ids.find(m_id); it != m_registry->ids.end()) {
      source = std::move(it->second);
      m_registry->ids.erase(it);
    }
  }
  // A closed signal ends any waiter that is still pending as cancelled.
  if (source) source->request_stop();
  m_registry.reset();
}

RbacOperationControl::RbacOperationControl(std::shared_ptr<PacingClock> clock, Clock::duration budget)
    : m_registry(std::make_shared<detail::Registry>()),
      m_clock(clock),
      m_budget(budget),
      m_rate_limiter(clock),
      m_scheduler(clock) {}

Result<Begun> RbacOperationControl::begin(const kubernetes::KubeState& state, std::string_view request_id,
                                          const std::optional<std::string>& context) {
  if (!valid_request_id(request_id)) return fail(QuelmarError::kubernetes(std::string(invalid_request_id_message)));
  runtime::StopSource source;
  {
    std::lock_guard lock(m_registry->mutex);
    if (m_registry->ids.contains(std::string(request_id))) {
      return fail(QuelmarError::kubernetes(std::string(duplicate_request_message)));
    }
    if (m_registry->ids.size() >= max_active_requests) {
      return fail(QuelmarError::kubernetes(std::string(too_many_requests_message)));
    }
    m_registry->ids.emplace(std::string(request_id), source);
  }
  RbacOperation operation;
  if (!context) {
    operation.m_counter = &state.change_counter;
    operation.m_counter_seen = state.change_counter.load();
  }
  operation.m_cancel = source.token();
  operation.m_deadline = Clock::now() + m_budget;
  return Begun{RbacOperationGuard(std::string(request_id), m_registry), operation, source};
}

Result<void> RbacOperationControl::cancel(std::string_view request_id) {
  if (!valid_request_id(request_id)) return fail(QuelmarError::kubernetes(std::string(invalid_request_id_message)));
  std::optional<runtime::StopSource> source;
  {
    std::lock_guard lock(m_registry->mutex);
    if (auto it = m_registry->ids.find(std::string(request_id)); it != m_registry->ids.end()) source = it->second;
  }
  if (source) source->request_stop();
  return {};
}

std::size_t RbacOperationControl::active_count() const {
  std::lock_guard lock(m_registry->mutex);
  return m_registry->ids.size();
}

Result<void> validate_namespace(std::string_view ns) {
  const bool ok = !ns.empty() && ns.size() <= 63 && std::all_of(ns.begin(), ns.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (ok) return {};
  return fail(QuelmarError::kubernetes(std::string(invalid_namespace_message)));
}

asio::awaitable<Result<std::string>> client_cache_key(kubernetes::KubeState& kube,
                                                      const std::optional<std::string>& context,
                                                      const std::optional<settings::KubeconfigSourceRef>& source) {
  const std::uint64_t counter = kube.change_counter.load();
  // The client of a request without a context is the active kubeconfig's, whatever the source.
  std::string origin;
  if (context && source) {
    auto path = co_await kubernetes::target_entry_path(kube, source);
    if (!path) co_return fail(path.error());
    origin = source->type == settings::KubeconfigSourceRef::Type::wsl ? "wsl:" + source->distro + ":" + *path
                                                                      : "native:" + *path;
  } else {
    origin = "active:" + co_await kubernetes::copy_active_path(kube);
  }
  co_return origin + "\n" + (context ? *context : std::string("<active>")) + "@" + std::to_string(counter);
}

}  // namespace quelmar::cluster_operation
