/// Seeding of a "Self" matrix from one rules review of its target namespace: every pending
/// check that one of the caller's rules plainly grants is marked allowed, nothing is denied.
/// Also the failure record the matrix's reviews share. Runs inside a batch's task with the
/// batch lease held; takes the session lock once, to write.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "json/nlohmann.hpp"
#include "kube/client.hpp"
#include "kubernetes/cluster_operation.hpp"
#include "rbac/api_resource.hpp"
#include "rbac/matrix_sessions.hpp"

namespace quelmar::rbac::matrix {

inline constexpr auto seed_time_limit = std::chrono::seconds{3};
inline constexpr auto seed_min_cool_down = std::chrono::seconds{1};
inline constexpr std::string_view granted_by_rules_reason = "Granted by the current user's namespace rules";

/// Why one review gave no answer.
struct ReviewError {
  enum class Kind { too_many_requests, failed };
  Kind kind = Kind::failed;
  std::chrono::seconds retry_after{0};  // too_many_requests: the server's hint
  std::string message;                  // failed
};
/// HTTP 429 with its hint, anything else as its error-chain text.
ReviewError review_error(const kube::ClientError& error);

/// The review's `status` (absent when the answer had none), or why there is none.
using ReviewOutcome = tl::expected<std::optional<nlohmann::json>, ReviewError>;

namespace rules {

/// Whether a resource rule grants `verb` on every object of a namespaced resource.
bool matches_rule(const nlohmann::json& rule, const ApiResourceSummary& resource, const std::string& verb);

/// One SelfSubjectRulesReview of `ns`.
boost::asio::awaitable<ReviewOutcome> review_rules(kube::Client& client, std::string ns);

using RulesReview = std::function<boost::asio::awaitable<ReviewOutcome>()>;

/// Done (nullopt), or the stop that ended it; marks the session seeded in every other case.
boost::asio::awaitable<std::optional<cluster_operation::RbacStopReason>> seed_self_permissions(
    SharedSession& session, const cluster_operation::RbacOperation& operation,
    cluster_operation::MatrixScheduler& scheduler, RulesReview review);

}  // namespace rules
}  // namespace quelmar::rbac::matrix
