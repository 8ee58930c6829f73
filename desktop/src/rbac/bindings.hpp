/// What one subject is granted, worked out from the cluster's own RBAC objects: the identity
/// of a ServiceAccount, which bindings name a subject (directly, or through the user name and
/// groups of a ServiceAccount), the rules a binding's role resolves to (aggregated cluster
/// roles one level deep), and the users and groups that bindings name. Pure functions over
/// listed objects; no I/O, no state, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/nlohmann.hpp"

namespace quelmar::rbac {

/// The member `key` of a JSON object; a null value when it has none or is not an object.
const nlohmann::json& member(const nlohmann::json& object, const char* key);

struct PolicyRuleDto {
  std::vector<std::string> verbs;
  std::vector<std::string> api_groups;
  std::vector<std::string> resources;
  std::vector<std::string> resource_names;
  std::vector<std::string> non_resource_urls;
  friend bool operator==(const PolicyRuleDto&, const PolicyRuleDto&) = default;
};

struct RoleRefDto {
  std::string api_group;
  std::string kind;
  std::string name;
  friend bool operator==(const RoleRefDto&, const RoleRefDto&) = default;
};

struct ServiceAccountIdentity {
  std::string user;
  std::vector<std::string> groups;  // always three
};

/// "system:serviceaccount:NS:NAME" and its three groups; nothing is checked or escaped.
ServiceAccountIdentity service_account_identity(const std::string& name, const std::string& ns);

struct BindingMatch {
  enum class Kind { none, direct, via };
  Kind kind = Kind::none;
  std::string via;  // "Group system:serviceaccounts" for Kind::via
};

/// Whether a binding's `subjects` grant to the queried subject; a direct subject wins over
/// an indirect one wherever it stands. `binding_namespace` is the RoleBinding's namespace
/// (absent for a ClusterRoleBinding): a ServiceAccount subject without a namespace of its own
/// names an account of that namespace, as the API server reads it.
BindingMatch binding_match(const nlohmann::json& subjects, const std::optional<std::string>& binding_namespace,
                           const std::string& kind, const std::string& name, const std::optional<std::string>& ns);

PolicyRuleDto flatten_policy_rule(const nlohmann::json& rule);

struct ResolvedRules {
  std::vector<PolicyRuleDto> rules;
  std::optional<std::string> error;  // set: rules is empty
};

/// The rules of the role a binding references, among the listed roles (first match in list
/// order). `binding_namespace` is absent for a ClusterRoleBinding.
ResolvedRules resolve_role_rules(const RoleRefDto& ref, const std::optional<std::string>& binding_namespace,
                                 const std::vector<nlohmann::json>& roles,
                                 const std::vector<nlohmann::json>& cluster_roles);

RoleRefDto role_ref_of(const nlohmann::json& binding);

struct MatchingBinding {
  std::string kind;  // "RoleBinding" or "ClusterRoleBinding"
  std::string name;
  std::optional<std::string> namespace_;
  RoleRefDto role_ref;
  std::vector<PolicyRuleDto> role_rules;
  std::optional<std::string> resolution_error;
  std::optional<std::string> via;
};

struct SourcedRule {
  PolicyRuleDto rule;
  std::string binding_kind;
  std::string binding_name;
  std::optional<std::string> binding_namespace;
  std::string role_kind;
  std::string role_name;
};

struct SubjectPermissions {
  std::vector<MatchingBinding> bindings;
  std::vector<SourcedRule> rules;
  bool truncated = false;
  std::optional<std::string> stop_reason;
};

SubjectPermissions aggregate_permissions(const std::string& kind, const std::string& name,
                                         const std::optional<std::string>& ns,
                                         const std::vector<nlohmann::json>& role_bindings,
                                         const std::vector<nlohmann::json>& cluster_role_bindings,
                                         const std::vector<nlohmann::json>& roles,
                                         const std::vector<nlohmann::json>& cluster_roles);

struct DiscoveredSubjects {
  std::vector<std::string> users;   // distinct, ascending by bytes
  std::vector<std::string> groups;  // distinct, ascending by bytes
  bool truncated = false;
  std::uint64_t limit = 2000;
  std::optional<std::string> stop_reason;
};

/// The User and Group names (exact kinds) of every binding's subjects.
DiscoveredSubjects collect_discovered_subjects(const std::vector<nlohmann::json>& role_bindings,
                                               const std::vector<nlohmann::json>& cluster_role_bindings);

nlohmann::ordered_json to_json(const PolicyRuleDto& rule);
nlohmann::ordered_json to_json(const RoleRefDto& ref);
nlohmann::ordered_json to_json(const SubjectPermissions& permissions);
nlohmann::ordered_json to_json(const DiscoveredSubjects& subjects);

}  // namespace quelmar::rbac
