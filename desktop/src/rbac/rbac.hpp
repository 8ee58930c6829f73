/// The RBAC viewer's managed state and its inventory: the API-resource catalogue with its
/// 30-second cache, the bounded pager every RBAC listing goes through (pages of 250, at most
/// 2000 objects, partial on a stop), the summaries of roles, bindings and service accounts,
/// and their commands. Commands run as tasks on the async runtime under operations of the
/// viewer's own control; the cancel command runs on the main thread and only raises a flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/nlohmann.hpp"
#include "kube/client.hpp"
#include "kube/discovery.hpp"
#include "kubernetes/cluster_operation.hpp"
#include "rbac/api_resource.hpp"
#include "rbac/matrix_sessions.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
class KubeState;
}

namespace quelmar::rbac {

inline constexpr std::string_view log_target = "quelmar_ide_lib::rbac";
inline constexpr std::string_view stop_prefix = "RBAC request ";

inline constexpr std::size_t resource_budget = 500;
inline constexpr std::size_t resource_collection_stop = resource_budget + 1;
inline constexpr auto discovery_cache_lifetime = std::chrono::seconds{30};
inline constexpr std::size_t discovery_cache_capacity = 16;
inline constexpr std::size_t item_budget = 2000;
inline constexpr std::size_t page_size = 250;

inline constexpr std::string_view item_budget_reason = "item budget reached";
inline constexpr std::string_view resource_budget_reason = "resource budget reached";

/// The verbs a catalogue entry may carry, in the order it lists them.
inline constexpr std::string_view supported_verbs[] = {"get",    "list",  "watch",  "create",
                                                       "update", "patch", "delete", "deletecollection"};

/// A bounded list: `truncated` when a budget or a stop cut it, with the reason.
template <class T>
struct RbacList {
  std::vector<T> items;
  bool truncated = false;
  std::uint64_t limit = 0;
  std::optional<std::string> stop_reason;
};

struct DiscoveredResources {
  std::vector<ApiResourceSummary> resources;
  bool truncated = false;
};

struct CachedDiscovery {
  DiscoveredResources discovered;
  std::chrono::steady_clock::time_point fetched_at;
};

struct RbacState {
  cluster_operation::RbacOperationControl control;
  matrix::MatrixSessions matrix_sessions;
  std::mutex discovery_mutex;
  std::unordered_map<std::string, CachedDiscovery> discovery_cache;  // guarded by discovery_mutex
  /// The discovery cache's clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

/// The supported verbs among `verbs`, in the catalogue's order.
std::vector<std::string> intersect_supported_verbs(const std::vector<std::string>& verbs);

/// The catalogue of one discovery: resources with a supported verb, collection stopped at
/// 501, sorted by group then kind (stable), at most 500 kept.
DiscoveredResources collect_resources(const kube::Discovery& discovery);

/// The cluster client under the operation; a stop is the error "RBAC request " + reason.
boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> operation_client(
    kubernetes::KubeState& kube, const cluster_operation::RbacOperation& operation,
    const std::optional<std::string>& context, const std::optional<settings::KubeconfigSourceRef>& source);

boost::asio::awaitable<Result<DiscoveredResources>> discover_resources_cached(
    std::shared_ptr<kube::Client> client, kubernetes::KubeState& kube, RbacState& state,
    const cluster_operation::RbacOperation& operation, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source);

/// Where a bounded listing reads: a kind, and one namespace or all of them (or the cluster
/// scope of a cluster-wide kind).
struct ListTarget {
  std::string group;  // empty for the core group
  std::string plural;
  std::optional<std::string> namespace_;
};
ListTarget role_target(std::optional<std::string> ns);
ListTarget role_binding_target(std::optional<std::string> ns);
ListTarget cluster_role_target();
ListTarget cluster_role_binding_target();
ListTarget service_account_target(std::optional<std::string> ns);

/// Pages of at most 250 until the list ends, 2000 objects are held, or the operation stops
/// (then partial, with the reason). A failed page fails the whole listing.
boost::asio::awaitable<Result<RbacList<nlohmann::json>>> list_bounded(kube::Client& client,
                                                                      const cluster_operation::RbacOperation& operation,
                                                                      const ListTarget& target);

/// The text of a failed cluster call.
QuelmarError cluster_error(const kube::ClientError& error);

/// An optional namespace argument: absent or empty means all namespaces; any other text must
/// pass the namespace check.
Result<std::optional<std::string>> namespace_scope(const std::optional<std::string>& ns);

// ---- wire records ------------------------------------------------------------------------

nlohmann::ordered_json to_json(const ApiResourceSummary& summary);
template <class T, class ToJson>
nlohmann::ordered_json list_json(const RbacList<T>& list, ToJson item_json) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : list.items) items.push_back(item_json(item));
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  out["truncated"] = list.truncated;
  out["limit"] = list.limit;
  if (list.stop_reason) out["stopReason"] = *list.stop_reason;
  return out;
}
nlohmann::ordered_json role_summary(const nlohmann::json& role);
nlohmann::ordered_json cluster_role_summary(const nlohmann::json& role);
nlohmann::ordered_json role_binding_summary(const nlohmann::json& binding);
nlohmann::ordered_json cluster_role_binding_summary(const nlohmann::json& binding);
nlohmann::ordered_json service_account_summary(const nlohmann::json& account);
nlohmann::ordered_json role_ref_json(const nlohmann::json& binding);
/// A binding's subjects, the four values moved across unchanged.
nlohmann::ordered_json rbac_subjects(const nlohmann::json& binding);

/// What every RBAC command takes beside its own arguments, in the order they are decoded.
struct CallArguments {
  std::optional<std::string> context;
  std::optional<settings::KubeconfigSourceRef> source;
  std::string request_id;
};
Result<CallArguments> call_arguments(const dispatcher::Invocation& inv);

/// `kubernetes_rbac_list_api_resources`, the four role and binding listings,
/// `kubernetes_rbac_list_service_accounts`, `kubernetes_rbac_list_users_and_groups` and
/// `cancel_rbac_operation`.
std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, RbacState& state);

}  // namespace quelmar::rbac
