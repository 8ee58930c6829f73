/// Who can access: every service account and every user and group that a binding names is a
/// candidate, and the API server is asked about each with a SubjectAccessReview, at most
/// eight in flight, each paced by the viewer's rate limiter, at most 500 per request; a
/// review answered with HTTP 429 is asked again (three attempts) after a pause of the
/// limiter that honours the server's Retry-After. Also
/// the spec builder of a review for one subject and one action, shared with the permission
/// matrix. The command runs as one task; its checks run on that task's strand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "rbac/rbac.hpp"

namespace quelmar::rbac {

inline constexpr std::size_t who_can_max_subjects = 500;
inline constexpr std::size_t who_can_in_flight = 8;
inline constexpr std::string_view request_budget_reason = "request budget reached";
inline constexpr std::string_view no_status_message = "SubjectAccessReview returned no status";

struct WhoCanAccessRequest {
  std::string group;
  std::string resource;
  std::string verb;
  std::optional<std::string> target_namespace;
  bool namespaced = false;
  std::optional<std::string> context;
  std::optional<settings::KubeconfigSourceRef> kubeconfig_source;
  std::string request_id;
};

struct SubjectAccessResult {
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;
  bool allowed = false;
  bool denied = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
};

struct WhoCanAccessResult {
  std::vector<SubjectAccessResult> results;
  std::size_t total_subjects = 0;
  bool truncated = false;
  bool inventory_truncated = false;
  std::optional<std::string> stop_reason;
};

/// The spec of a SubjectAccessReview for one subject (User, Group or ServiceAccount) and one
/// verb on every object of a resource; the namespace only for a namespaced resource.
Result<nlohmann::json> build_matrix_sar_spec(const std::string& subject_kind, const std::string& subject_name,
                                             const std::optional<std::string>& subject_namespace,
                                             const ApiResourceSummary& resource, const std::string& verb,
                                             const std::optional<std::string>& target_namespace);

/// Adds `reason` to a "; "-joined list of distinct reasons, keeping first-seen order.
void add_stop_reason(std::optional<std::string>& stop_reason, std::string_view reason);

boost::asio::awaitable<Result<WhoCanAccessResult>> who_can_access(kubernetes::KubeState& kube, RbacState& state,
                                                                  const WhoCanAccessRequest& request);

nlohmann::ordered_json to_json(const WhoCanAccessResult& result);

/// Whether who-can can answer for the signed-in user: what it needs (listing service
/// accounts and role bindings in all namespaces and cluster role bindings, creating
/// SubjectAccessReviews) asked of the server with SelfSubjectAccessReviews; `missing` names,
/// for the user, what was refused, and is empty when who-can can answer.
struct WhoCanReadiness {
  std::vector<std::string> missing;
};
boost::asio::awaitable<Result<WhoCanReadiness>> who_can_readiness(kubernetes::KubeState& kube, RbacState& state,
                                                                  const CallArguments& call);
/// {ready, missing}
nlohmann::ordered_json to_json(const WhoCanReadiness& readiness);

/// `kubernetes_rbac_who_can_access` and `kubernetes_rbac_who_can_check`.
std::vector<dispatcher::CommandDesc> who_can_commands(kubernetes::KubeState& kube, RbacState& state);

}  // namespace quelmar::rbac

namespace quelmar::json {
template <>
struct Decoder<rbac::WhoCanAccessRequest> {
  static Decoded<rbac::WhoCanAccessRequest> decode(const Json& v);
};
}  // namespace quelmar::json
