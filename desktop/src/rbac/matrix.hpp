/// The permission matrix's commands and batches: start (request check, two source stamps
/// around the catalogue read, a new session), next (one batch of at most 256 pending checks,
/// 32 in flight under the shared matrix scheduler, progress coalesced to one report per
/// 100 ms on the page's channel) and dispose. One review per check, retried after HTTP 429
/// with the server's hint. Start and next run as tasks on the async runtime, dispose on the
/// main thread; a batch's checks run on its task's strand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "rbac/matrix_rules.hpp"
#include "rbac/matrix_sessions.hpp"
#include "rbac/rbac.hpp"

namespace quelmar::rbac::matrix {

inline constexpr std::size_t batch_limit = 256;
inline constexpr std::size_t batch_in_flight = 32;
inline constexpr auto progress_interval = std::chrono::milliseconds{100};

inline constexpr std::string_view busy_message = "The API server is busy. Resume to retry pending checks.";
inline constexpr std::string_view active_batch_message = "This permission matrix already has an active batch";
inline constexpr std::string_view no_status_message = "Access review returned no status";

/// The stamp of the configuration a request refers to; its text (credentials included) is
/// hashed and wiped at once and never logged.
boost::asio::awaitable<Result<SourceStamp>> source_stamp(kubernetes::KubeState& kube,
                                                         const std::optional<std::string>& context,
                                                         const std::optional<settings::KubeconfigSourceRef>& source);

/// One review of one check (a SelfSubjectAccessReview for "Self").
boost::asio::awaitable<ReviewOutcome> review_cell(const Check& check, const MatrixRequest& request,
                                                  const std::vector<ApiResourceSummary>& resources,
                                                  kube::Client& client);

/// Why a check produced no cell.
struct BatchStop {
  struct Stopped {
    cluster_operation::RbacStopReason reason;
  };
  struct Failed {
    std::string message;
  };
  struct Busy {};
  std::variant<Stopped, Failed, Busy> why;
};

using CheckOutcome = std::variant<AccessCell, BatchStop>;

/// One check under a scheduler permit, up to three attempts after HTTP 429, each followed by
/// a cool-down of max(2^attempt s, the server's hint).
boost::asio::awaitable<CheckOutcome> review_with_retries(const Check& check,
                                                         const cluster_operation::RbacOperation& operation,
                                                         cluster_operation::MatrixScheduler& scheduler,
                                                         const MatrixRequest& request,
                                                         const std::vector<ApiResourceSummary>& resources,
                                                         kube::Client& client);

/// The session's batch slot for one call of `kubernetes_rbac_matrix_next`. Releasing it frees
/// the slot and restarts the session's idle time.
class BatchLease {
 public:
  static Result<BatchLease> acquire(std::shared_ptr<SharedSession> session, const std::string& request_id,
                                    std::function<Clock::time_point()> now);
  BatchLease(BatchLease&&) noexcept = default;
  BatchLease& operator=(BatchLease&&) = delete;
  ~BatchLease();

 private:
  BatchLease(std::shared_ptr<SharedSession> session, std::function<Clock::time_point()> now)
      : m_session(std::move(session)), m_now(std::move(now)) {}
  std::shared_ptr<SharedSession> m_session;
  std::function<Clock::time_point()> m_now;
};

/// `kubernetes_rbac_matrix_start`, `kubernetes_rbac_matrix_next`, `kubernetes_rbac_matrix_dispose`.
std::vector<dispatcher::CommandDesc> matrix_commands(kubernetes::KubeState& kube, RbacState& state);

}  // namespace quelmar::rbac::matrix
