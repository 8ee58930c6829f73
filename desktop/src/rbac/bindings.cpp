/*
 * Works out which RBAC rules reach a user, group or service account, using lists of Kubernetes
 * objects already fetched as JSON. For each binding, aggregate_permissions asks binding_match
 * whether it concerns the subject, then resolve_role_rules for the rules of the role it names, and
 * keeps them both under the binding and in a flat list with their source. A second entry point
 * gathers the users and groups that bindings mention. Members that are absent or of the wrong type
 * read as null or empty, so an incomplete object adds little or nothing instead of throwing. The
 * functions keep no state between calls, and the to_json overloads fix the key order of the
 * results.
 */
#include "rbac/bindings.hpp"

#include <algorithm>
#include <set>

namespace quelmar::rbac {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Returns a reference into the object, or to one shared null value, so lookups can be nested
// without checks in between. The object must outlive the result; do not pass a temporary.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

namespace {

// Absent and non-string members both give nothing, but an empty string is returned as a value.
// Callers that treat an empty namespace as none must test for it.
std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// Keeps order and repeats, and skips elements that are not strings.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

const Json& metadata(const Json& object) {
  return member(object, "metadata");
}

/// The namespace a ServiceAccount subject names: its own, else (as the API server reads it)
/// the namespace of the RoleBinding that holds it; none for a ClusterRoleBinding's subject
/// without one, which binds no service account.
std::optional<std::string> subject_account_namespace(const Json& subject,
                                                     const std::optional<std::string>& binding_namespace) {
  if (auto own = text_member(subject, "namespace"); own && !own->empty()) return own;
  // The empty text matters: aggregate_permissions passes one for a RoleBinding whose metadata has
  // no namespace.
  if (binding_namespace && !binding_namespace->empty()) return binding_namespace;
  return std::nullopt;
}

/// Whether one binding subject stands for the queried subject.
bool subject_test(const Json& subject, const std::optional<std::string>& binding_namespace, const std::string& kind,
                  const std::string& name, const std::optional<std::string>& ns) {
  const std::string s_kind = text_member(subject, "kind").value_or("");
  const std::string s_name = text_member(subject, "name").value_or("");
  // A service account also acts as a user and as a member of groups. Account "web" in "prod" is
  // therefore matched by the User "system:serviceaccount:prod:web" and by the Group
  // "system:serviceaccounts:prod". Subjects of kind ServiceAccount go on to the plain comparison
  // below.
  if (kind == "ServiceAccount" && ns) {
    const ServiceAccountIdentity identity = service_account_identity(name, *ns);
    if (s_kind == "Group")
      return std::find(identity.groups.begin(), identity.groups.end(), s_name) != identity.groups.end();
    if (s_kind == "User") return s_name == identity.user;
  }
  if (s_kind != kind || s_name != name) return false;
  // Users and groups are cluster-wide names, so the queried namespace plays no part for them.
  if (kind != "ServiceAccount") return true;
  // A query without a namespace names no account the server knows: it stands for the
  // subjects written without one.
  if (!ns) return !text_member(subject, "namespace");
  // An empty optional is unequal to every string, so a subject without any namespace to fall back
  // on does not match.
  return subject_account_namespace(subject, binding_namespace) == *ns;
}

std::vector<PolicyRuleDto> flatten_rules(const Json& role) {
  std::vector<PolicyRuleDto> out;
  const Json& rules = member(role, "rules");
  if (!rules.is_array()) return out;
  for (const Json& r : rules) out.push_back(flatten_policy_rule(r));
  return out;
}

// Every pair in matchLabels must occur among the role's labels with an equal value; further labels
// on the role do not matter. A selector {"a":"1","b":"2"} takes a role labelled a=1, b=2, c=3 but
// not one labelled only a=1.
bool selects(const Json& selector, const Json& cluster_role) {
  const Json& match = member(selector, "matchLabels");
  if (!match.is_object() || match.empty()) return false;
  const Json& labels = member(metadata(cluster_role), "labels");
  if (!labels.is_object()) return false;
  for (const auto& [key, value] : match.items()) {
    auto it = labels.find(key);
    if (it == labels.end() || *it != value) return false;
  }
  return true;
}

// Starting from array() makes an empty list come out as [] and not as null.
OJson texts_json(const std::vector<std::string>& v) {
  OJson out = OJson::array();
  for (const auto& t : v) out.push_back(t);
  return out;
}

}  // namespace

// Builds the user name and groups that Kubernetes gives a service account's token. With
// "system:authenticated" among them, a binding to all logged-in users also counts for the account.
ServiceAccountIdentity service_account_identity(const std::string& name, const std::string& ns) {
  return ServiceAccountIdentity{"system:serviceaccount:" + ns + ":" + name,
                                {"system:serviceaccounts", "system:serviceaccounts:" + ns, "system:authenticated"}};
}

// Two passes make a direct match win wherever it stands in the list: with the subjects Group
// "system:authenticated" and then ServiceAccount "web", a query for that account is direct, not
// via the group.
BindingMatch binding_match(const Json& subjects, const std::optional<std::string>& binding_namespace,
                           const std::string& kind, const std::string& name, const std::optional<std::string>& ns) {
  if (!subjects.is_array()) return {};
  for (const Json& s : subjects) {
    // subject_test alone would also accept the account's user name and groups, so kind and name
    // are compared again here.
    if (subject_test(s, binding_namespace, kind, name, ns) && text_member(s, "kind") == kind &&
        text_member(s, "name") == name) {
      return BindingMatch{BindingMatch::Kind::direct, {}};
    }
  }
  // Finds service accounts that are reached through their user name or a group. The first such
  // subject in list order supplies the text, for example "Group system:serviceaccounts:prod".
  for (const Json& s : subjects) {
    if (subject_test(s, binding_namespace, kind, name, ns)) {
      return BindingMatch{BindingMatch::Kind::via,
                          text_member(s, "kind").value_or("") + " " + text_member(s, "name").value_or("")};
    }
  }
  return {};
}

// The values are matched to the fields by position and are all lists of strings, so a swapped pair
// would still compile. Keep the order in step with PolicyRuleDto.
PolicyRuleDto flatten_policy_rule(const Json& rule) {
  return PolicyRuleDto{texts(member(rule, "verbs")), texts(member(rule, "apiGroups")), texts(member(rule, "resources")),
                       texts(member(rule, "resourceNames")), texts(member(rule, "nonResourceURLs"))};
}

// A role that cannot be resolved is reported as text beside an empty rule list, so one dangling
// reference does not stop the rest of the aggregation.
ResolvedRules resolve_role_rules(const RoleRefDto& ref, const std::optional<std::string>& binding_namespace,
                                 const std::vector<Json>& roles, const std::vector<Json>& cluster_roles) {
  if (ref.kind == "Role") {
    if (!binding_namespace) return {{}, "RoleBinding without namespace cannot reference a Role"};
    for (const Json& role : roles) {
      // Roles of the same name may exist in several namespaces; only the one in the binding's own
      // namespace counts.
      if (text_member(metadata(role), "name") == ref.name &&
          text_member(metadata(role), "namespace") == *binding_namespace) {
        return {flatten_rules(role), std::nullopt};
      }
    }
    return {{}, "Role " + *binding_namespace + "/" + ref.name + " not found"};
  }
  if (ref.kind == "ClusterRole") {
    auto found = std::find_if(cluster_roles.begin(), cluster_roles.end(),
                              [&](const Json& r) { return text_member(metadata(r), "name") == ref.name; });
    if (found == cluster_roles.end()) return {{}, "ClusterRole " + ref.name + " not found"};
    ResolvedRules out{flatten_rules(*found), std::nullopt};
    // An ordinary ClusterRole has no aggregationRule; the nested lookup then gives null and the
    // loops are skipped.
    const Json& selectors = member(member(*found, "aggregationRule"), "clusterRoleSelectors");
    if (selectors.is_array()) {
      for (const Json& selector : selectors) {
        // Selectors are alternatives: matching one is enough to bring in a role's rules. Only the
        // other role's own rules list is read, so roles that select each other cannot cause a
        // loop.
        for (const Json& other : cluster_roles) {
          // The role's own rules are already in the result, and it may well carry the labels it
          // selects.
          if (text_member(metadata(other), "name") == ref.name) continue;
          if (!selects(selector, other)) continue;
          auto more = flatten_rules(other);
          out.rules.insert(out.rules.end(), more.begin(), more.end());
        }
      }
    }
    return out;
  }
  // Kinds are compared exactly. A binding without a roleRef also ends here, since role_ref_of
  // gives it an empty kind.
  return {{}, "Unknown role kind '" + ref.kind + "'"};
}

RoleRefDto role_ref_of(const Json& binding) {
  const Json& ref = member(binding, "roleRef");
  return RoleRefDto{text_member(ref, "apiGroup").value_or(""), text_member(ref, "kind").value_or(""),
                    text_member(ref, "name").value_or("")};
}

SubjectPermissions aggregate_permissions(const std::string& kind, const std::string& name,
                                         const std::optional<std::string>& ns, const std::vector<Json>& role_bindings,
                                         const std::vector<Json>& cluster_role_bindings, const std::vector<Json>& roles,
                                         const std::vector<Json>& cluster_roles) {
  SubjectPermissions out;
  // Handles one binding of either sort; the flag decides its reported kind and whether it has a
  // namespace at all.
  auto consider = [&](const Json& binding, bool namespaced) {
    const Json& subjects = member(binding, "subjects");
    if (subjects.is_null()) return;
    std::optional<std::string> binding_namespace;
    // Stays unset for a ClusterRoleBinding, while a RoleBinding always gets a value, if need be an
    // empty one. The later steps and the JSON output tell the two cases apart by this.
    if (namespaced) binding_namespace = text_member(metadata(binding), "namespace").value_or("");
    const BindingMatch match = binding_match(subjects, binding_namespace, kind, name, ns);
    if (match.kind == BindingMatch::Kind::none) return;
    MatchingBinding b;
    b.kind = namespaced ? "RoleBinding" : "ClusterRoleBinding";
    b.name = text_member(metadata(binding), "name").value_or("");
    // The move must come after binding_match has used the value; from here on only b.namespace_
    // may be read.
    b.namespace_ = std::move(binding_namespace);
    b.role_ref = role_ref_of(binding);
    ResolvedRules resolved = resolve_role_rules(b.role_ref, b.namespace_, roles, cluster_roles);
    b.role_rules = std::move(resolved.rules);
    // The binding is listed even when its role was not found, so the viewer can show the error
    // next to it.
    b.resolution_error = std::move(resolved.error);
    if (match.kind == BindingMatch::Kind::via) b.via = match.via;
    // Each rule is copied with its origin, which must happen before b is moved into the result.
    // The namespace in the source matters because a ClusterRole granted by a RoleBinding applies
    // only inside that namespace.
    for (const PolicyRuleDto& rule : b.role_rules) {
      out.rules.push_back(SourcedRule{rule, b.kind, b.name, b.namespace_, b.role_ref.kind, b.role_ref.name});
    }
    out.bindings.push_back(std::move(b));
  };
  // Results keep the input order, with all RoleBindings ahead of the ClusterRoleBindings.
  for (const Json& b : role_bindings) consider(b, true);
  for (const Json& b : cluster_role_bindings) consider(b, false);
  return out;
}

DiscoveredSubjects collect_discovered_subjects(const std::vector<Json>& role_bindings,
                                               const std::vector<Json>& cluster_role_bindings) {
  // The sets drop names that occur in several bindings and deliver them sorted, so the result does
  // not depend on the order of the bindings.
  std::set<std::string> users;
  std::set<std::string> groups;
  auto gather = [&](const std::vector<Json>& bindings) {
    for (const Json& b : bindings) {
      const Json& subjects = member(b, "subjects");
      if (!subjects.is_array()) continue;
      for (const Json& s : subjects) {
        const auto kind = text_member(s, "kind");
        const auto subject_name = text_member(s, "name");
        if (!kind || !subject_name) continue;
        // Subjects of other kinds, such as ServiceAccount, are passed over.
        if (*kind == "User") users.insert(*subject_name);
        if (*kind == "Group") groups.insert(*subject_name);
      }
    }
  };
  gather(role_bindings);
  gather(cluster_role_bindings);
  DiscoveredSubjects out;
  out.users.assign(users.begin(), users.end());
  out.groups.assign(groups.begin(), groups.end());
  return out;
}

OJson to_json(const PolicyRuleDto& rule) {
  OJson out;
  out["verbs"] = texts_json(rule.verbs);
  out["apiGroups"] = texts_json(rule.api_groups);
  out["resources"] = texts_json(rule.resources);
  out["resourceNames"] = texts_json(rule.resource_names);
  // The output spells this key "nonResourceUrls", unlike the Kubernetes field "nonResourceURLs"
  // that flatten_policy_rule reads.
  out["nonResourceUrls"] = texts_json(rule.non_resource_urls);
  return out;
}

OJson to_json(const RoleRefDto& ref) {
  OJson out;
  out["apiGroup"] = ref.api_group;
  out["kind"] = ref.kind;
  out["name"] = ref.name;
  return out;
}

OJson to_json(const SubjectPermissions& permissions) {
  OJson bindings = OJson::array();
  for (const MatchingBinding& b : permissions.bindings) {
    OJson rules = OJson::array();
    for (const auto& r : b.role_rules) rules.push_back(to_json(r));
    OJson j;
    j["kind"] = b.kind;
    j["name"] = b.name;
    // Optional values are left out of the output when unset, not written as null. A missing
    // namespace therefore marks a cluster-wide binding.
    if (b.namespace_) j["namespace"] = *b.namespace_;
    j["roleRef"] = to_json(b.role_ref);
    j["roleRules"] = std::move(rules);
    if (b.resolution_error) j["resolutionError"] = *b.resolution_error;
    if (b.via) j["via"] = *b.via;
    bindings.push_back(std::move(j));
  }
  OJson rules = OJson::array();
  for (const SourcedRule& r : permissions.rules) {
    // Starts from the plain rule, so a flat entry has the same keys as one under a binding,
    // followed by "source".
    OJson j = to_json(r.rule);
    OJson source;
    source["bindingKind"] = r.binding_kind;
    source["bindingName"] = r.binding_name;
    if (r.binding_namespace) source["bindingNamespace"] = *r.binding_namespace;
    source["roleKind"] = r.role_kind;
    source["roleName"] = r.role_name;
    j["source"] = std::move(source);
    rules.push_back(std::move(j));
  }
  OJson out;
  out["bindings"] = std::move(bindings);
  out["rules"] = std::move(rules);
  out["truncated"] = permissions.truncated;
  if (permissions.stop_reason) out["stopReason"] = *permissions.stop_reason;
  return out;
}

OJson to_json(const DiscoveredSubjects& subjects) {
  OJson out;
  out["users"] = texts_json(subjects.users);
  out["groups"] = texts_json(subjects.groups);
  out["truncated"] = subjects.truncated;
  out["limit"] = subjects.limit;
  if (subjects.stop_reason) out["stopReason"] = *subjects.stop_reason;
  return out;
}

}  // namespace quelmar::rbac
