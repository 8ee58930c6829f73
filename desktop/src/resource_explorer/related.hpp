/// The objects related to one object: its owner chain (controller first, at most five deep),
/// the children of the built-in workload kinds (asked with the owner's selector and paged,
/// as the log targets are) and a Service's selected Pods, and the groups
/// of a service account's Pods, a role's bindings and a binding's role and subjects. Owner
/// references come from the cluster, so each owner is checked before it is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/nlohmann.hpp"
#include "resource_explorer/objects.hpp"
#include "resource_explorer/resource_explorer.hpp"

namespace quelmar::resource_explorer {

inline constexpr std::size_t max_owner_depth = 5;
inline constexpr std::uint32_t related_list_limit = 500;

struct RelatedResource {
  std::string group;
  std::string version;
  std::string kind;
  std::optional<std::string> plural;
  std::string name;
  std::optional<std::string> namespace_;
  friend bool operator==(const RelatedResource&, const RelatedResource&) = default;
};

struct RelatedGroup {
  std::string title;
  std::string empty;
  std::vector<RelatedResource> items;
};

struct RelatedResources {
  std::vector<RelatedResource> owners;
  std::vector<RelatedResource> children;
  std::vector<RelatedGroup> groups;
  bool truncated = false;
};

std::pair<std::string, std::string> split_api_version(std::string_view api_version);
std::optional<std::string> owner_namespace(const std::vector<ExplorerKind>& kinds, std::string_view group,
                                           std::string_view kind, const std::optional<std::string>& ns);
std::vector<ExplorerKindRef> child_kinds_for(std::string_view group, std::string_view kind);
std::optional<std::string> selector_from_map(const nlohmann::json& labels);
/// A field selector value with the selector's own characters (`\`, `,`, `=`) escaped.
std::string escape_field_selector_value(std::string_view value);
RelatedResource rbac_related(std::string kind, std::string plural, std::string name, std::optional<std::string> ns);
bool binding_references_role(const nlohmann::json& binding, std::string_view role_kind, std::string_view role_name);
std::vector<RelatedGroup> binding_related_groups(const nlohmann::json& binding, const std::optional<std::string>& ns);

nlohmann::ordered_json to_json(const RelatedResource& resource);
nlohmann::ordered_json to_json(const RelatedResources& related);

boost::asio::awaitable<Result<RelatedResources>> related(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                         const ExplorerObjectRequest& request,
                                                         const std::optional<std::string>& context,
                                                         const std::optional<settings::KubeconfigSourceRef>& source,
                                                         const std::string& request_id);

/// `resource_explorer_related`.
std::vector<dispatcher::CommandDesc> related_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer);

}  // namespace quelmar::resource_explorer
