/*
 * Finds the objects tied to one Kubernetes object: its chain of owners, its children, and groups
 * that depend on its kind. The command decodes its arguments and calls related(), which validates
 * the request, opens an operation with a client, loads the catalogue of kinds and reads the
 * object; that one reading then feeds the owner walk, the child selector and the binding groups. A
 * failed read of an owner just ends the chain, while a failed list of children or group members
 * fails the whole answer. Lists that stop short set one shared truncated flag.
 */
#include "resource_explorer/related.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "resource_explorer/log_targets.hpp"
#include "runtime/asio.hpp"

namespace quelmar::resource_explorer {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

namespace {

constexpr std::string_view rbac_group = "rbac.authorization.k8s.io";

// The pointer leads into object, so it is valid only while that JSON lives unchanged. A non-object
// and a missing key both give null, while a key that holds JSON null gives a pointer to that null.
const Json* member_of(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A number or null under the key counts as absent, so cluster data of an unexpected shape does not
// throw.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member_of(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Splits at the first slash: "apps/v1" gives {"apps", "v1"}, and "v1" gives {"", "v1"}, where the
// empty group is the Kubernetes core group.
std::pair<std::string, std::string> split_api_version(std::string_view api_version) {
  const auto slash = api_version.find('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(api_version)};
  return {std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

// An owner is either cluster-scoped or in the namespace of the object it owns, so ns is passed on
// unless the catalogue marks the kind as not namespaced. A kind the catalogue lacks keeps ns.
std::optional<std::string> owner_namespace(const std::vector<ExplorerKind>& kinds, std::string_view group,
                                           std::string_view kind, const std::optional<std::string>& ns) {
  for (const auto& k : kinds) {
    if (k.group == group && k.kind == kind) return k.namespaced ? ns : std::nullopt;
  }
  return ns;
}

// Gives the kind that a built-in workload creates directly: a Deployment leads to ReplicaSets, not
// to the Pods one level further down. The match is case-sensitive, and an empty result makes
// related() skip the search for owned objects.
std::vector<ExplorerKindRef> child_kinds_for(std::string_view group, std::string_view kind) {
  const auto pods = builtin_kind("", "Pod", "pods");
  if (group.empty() && kind == "ReplicationController") return {pods};
  if (group == "apps" && kind == "Deployment") return {builtin_kind("apps", "ReplicaSet", "replicasets")};
  if (group == "apps" && (kind == "ReplicaSet" || kind == "StatefulSet" || kind == "DaemonSet")) return {pods};
  if (group == "batch" && kind == "CronJob") return {builtin_kind("batch", "Job", "jobs")};
  if (group == "batch" && kind == "Job") return {pods};
  return {};
}

// Writes equality terms, so {"tier":"web","app":"shop"} becomes "app=shop,tier=web". An empty map
// gives nullopt and not "", because an empty label selector matches every object.
std::optional<std::string> selector_from_map(const Json& labels) {
  if (!labels.is_object() || labels.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [key, value] : labels.items()) parts.push_back(key + "=" + cell_to_string(value));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::string escape_field_selector_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The backslash is escaped too, or a value ending in one would take the separator after it as
    // escaped.
    if (c == '\\' || c == ',' || c == '=') out += '\\';
    out += c;
  }
  return out;
}

RelatedResource rbac_related(std::string kind, std::string plural, std::string name, std::optional<std::string> ns) {
  return RelatedResource{std::string(rbac_group), "v1",         std::move(kind), std::move(plural),
                         std::move(name),         std::move(ns)};
}

// A missing or non-text member reads as nullopt, which equals no text, so a malformed roleRef does
// not match. The kind is compared as well because a Role and a ClusterRole can share a name.
bool binding_references_role(const Json& binding, std::string_view role_kind, std::string_view role_name) {
  const Json* ref = member_of(binding, "roleRef");
  if (ref == nullptr) return false;
  return text_member(*ref, "kind") == role_kind && text_member(*ref, "name") == role_name;
}

// The result holds two groups, the role first and the subjects second, even when one has no items.
// ns is the namespace of the binding itself.
std::vector<RelatedGroup> binding_related_groups(const Json& binding, const std::optional<std::string>& ns) {
  RelatedGroup role{"Grants role", "This binding names no role.", {}};
  if (const Json* ref = member_of(binding, "roleRef")) {
    auto kind = text_member(*ref, "kind");
    auto name = text_member(*ref, "name");
    // A ClusterRole has no namespace even when a RoleBinding names it, while a Role lives in the
    // namespace of its binding. Another kind adds nothing and leaves the group empty.
    if (kind && name && *kind == "ClusterRole")
      role.items.push_back(rbac_related("ClusterRole", "clusterroles", *name, {}));
    if (kind && name && *kind == "Role") role.items.push_back(rbac_related("Role", "roles", *name, ns));
  }
  RelatedGroup subjects{"Subjects", "This binding has no subjects.", {}};
  if (const Json* list = member_of(binding, "subjects"); list != nullptr && list->is_array()) {
    for (const Json& s : *list) {
      auto kind = text_member(s, "kind");
      auto name = text_member(s, "name");
      if (!kind || !name) continue;
      // Users and groups are not resources the API server stores, so there is no plural to give
      // them and it stays null.
      RelatedResource entry{"", "v1", *kind, std::nullopt, *name, std::nullopt};
      if (*kind == "ServiceAccount") {
        entry.plural = "serviceaccounts";
        auto own = text_member(s, "namespace");
        // A service account without a namespace takes the binding's: with ns "team", "builder" is
        // placed in "team", while a stated "ops" is kept.
        entry.namespace_ = own ? own : ns;
      }
      subjects.items.push_back(std::move(entry));
    }
  }
  return {std::move(role), std::move(subjects)};
}

// ordered_json keeps the order in which the keys are set. An absent plural or namespace is written
// as null, so the key is there either way.
OJson to_json(const RelatedResource& r) {
  OJson out = OJson::object();
  out["group"] = r.group;
  out["version"] = r.version;
  out["kind"] = r.kind;
  out["plural"] = r.plural ? OJson(*r.plural) : OJson(nullptr);
  out["name"] = r.name;
  out["namespace"] = r.namespace_ ? OJson(*r.namespace_) : OJson(nullptr);
  return out;
}

OJson to_json(const RelatedResources& related) {
  auto list = [](const std::vector<RelatedResource>& items) {
    OJson out = OJson::array();
    for (const auto& i : items) out.push_back(to_json(i));
    return out;
  };
  OJson groups = OJson::array();
  for (const auto& g : related.groups) {
    OJson group = OJson::object();
    group["title"] = g.title;
    group["empty"] = g.empty;
    group["items"] = list(g.items);
    groups.push_back(std::move(group));
  }
  OJson out = OJson::object();
  out["owners"] = list(related.owners);
  out["children"] = list(related.children);
  out["groups"] = std::move(groups);
  out["truncated"] = related.truncated;
  return out;
}

namespace {

// Kubernetes gives a continue token when a list was cut at its limit; a missing token and an empty
// one both mean the end.
bool has_more(const Json& list) {
  const Json* meta = member_of(list, "metadata");
  auto token = meta != nullptr ? text_member(*meta, "continue") : std::nullopt;
  return token && !token->empty();
}

// Returns a reference into list or to the static empty array, so list must outlive the loop over
// the result.
const Json& items_of(const Json& list) {
  static const Json none = Json::array();
  const Json* items = member_of(list, "items");
  return items != nullptr && items->is_array() ? *items : none;
}

/// One metadata-only page (at most 500) of the Pods of `ns` that `options`' selectors pick.
asio::awaitable<Result<Json>> pods_page(kube::Client& client, const RbacOperation& operation,
                                        const std::optional<std::string>& ns, kube::ListOptions options) {
  kube::ResourceRef pods_ref{"", "v1", "pods", ns, {}, {}};
  // Limit and form are set over whatever the caller put in options, so a caller has just the
  // selectors to fill in.
  options.limit = related_list_limit;
  // The callers read the Pods' names and the list's continue token, and both are metadata.
  options.form = kube::ListForm::metadata_only;
  auto step = client.list(std::move(pods_ref), std::move(options));
  co_return settle(co_await operation.run(std::move(step)));
}

std::string name_of(const Json& object) {
  const Json* meta = member_of(object, "metadata");
  return meta != nullptr ? text_member(*meta, "name").value_or("") : std::string();
}

}  // namespace

// The reference parameters are used after suspension points, so the caller must keep them alive
// until the awaitable finishes; related_command holds them in its own coroutine frame.
asio::awaitable<Result<RelatedResources>> related(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                  const ExplorerObjectRequest& request,
                                                  const std::optional<std::string>& context,
                                                  const std::optional<settings::KubeconfigSourceRef>& source,
                                                  const std::string& request_id) {
  // Checked before the operation is opened, so a refused request starts nothing.
  if (auto ok = validate_object_request(request); !ok) co_return fail(ok.error());

  auto opened = co_await open_request(kube, explorer, context, source, request_id);
  if (!opened) co_return fail(opened.error());
  const RbacOperation& operation = opened->operation();
  kube::Client& client = *opened->client;
  // The catalogue supplies what an owner reference lacks: the plural needed to address the owner,
  // and whether its kind is namespaced.
  auto catalogue = co_await discover_kinds_cached(client, operation, kube, explorer, context, source);
  if (!catalogue) co_return fail(catalogue.error());

  const ApiResource resource = api_resource(request.kind);
  kube::ResourceRef object_ref{resource.group, resource.version, resource.plural, request.namespace_, request.name, {}};
  auto object_step = client.get(std::move(object_ref));
  auto object = settle(co_await operation.run(std::move(object_step)));
  if (!object) co_return fail(object.error());
  const Json* object_meta = member_of(*object, "metadata");
  // The uid tells this object from an earlier one of the same name, so the children are matched by
  // it further down.
  const std::string uid = object_meta != nullptr ? text_member(*object_meta, "uid").value_or("") : std::string();

  RelatedResources out;

  // owners, nearest first
  Json meta = object_meta != nullptr ? *object_meta : Json(nullptr);
  // The namespace of the object whose owners are being read; it moves up the chain together with
  // meta.
  std::optional<std::string> ns = request.namespace_;
  // The bound also ends a chain whose references form a loop. For a Pod of a Deployment, round one
  // adds the ReplicaSet, round two the Deployment, and round three finds no references.
  while (out.owners.size() < max_owner_depth) {
    const auto refs = owner_refs_from_metadata(meta);
    if (refs.empty()) break;
    // The reference marked as controller is followed, or the first one if none is marked. refs is
    // not empty here, so front() is valid.
    auto chosen = std::find_if(refs.begin(), refs.end(), [](const ExplorerOwnerRef& r) { return r.controller; });
    const ExplorerOwnerRef& owner = chosen != refs.end() ? *chosen : refs.front();
    auto [group, version] = split_api_version(owner.api_version);
    std::optional<std::string> plural;
    // Compared without the version, since the catalogue may list the kind under a different
    // version than the reference names.
    for (const auto& k : catalogue->items) {
      if (k.group == group && k.kind == owner.kind) {
        plural = k.plural;
        break;
      }
    }
    const auto owner_ns = owner_namespace(catalogue->items, group, owner.kind, ns);
    // Recorded before it is read, so an owner that cannot be looked up still appears as the last
    // link.
    out.owners.push_back(RelatedResource{group, version, owner.kind, plural, owner.name, owner_ns});
    if (!plural) break;
    const ExplorerKindRef owner_kind{group, version, owner.kind, *plural};
    // the reference comes from the cluster: a version or name we would not send ends the chain
    Result<void> sendable = validate_kind_ref(owner_kind);
    if (sendable) sendable = validate_object_name(owner.name);
    if (!sendable) {
      log::debug(log_target, "Resource explorer: owner lookup stopped: {}", sendable.error().message());
      break;
    }
    const ApiResource owner_resource = api_resource(owner_kind);
    kube::ResourceRef owner_ref{
        owner_resource.group, owner_resource.version, owner_resource.plural, owner_ns, owner.name, {}};
    auto owner_step = client.get(std::move(owner_ref));
    auto fetched = settle(co_await operation.run(std::move(owner_step)));
    if (!fetched) {
      log::debug(log_target, "Resource explorer: owner lookup stopped: {}", fetched.error().message());
      break;
    }
    const Json* next = member_of(*fetched, "metadata");
    // Copied because fetched is gone after this round. Null metadata has no references, so the
    // next round stops.
    meta = next != nullptr ? *next : Json(nullptr);
    ns = owner_ns;
  }

  // children, only for an object in a namespace: the objects that name it as owner, asked
  // with its own selector where it has one and paged to the end (or the pages' bound), and
  // the Pods a Service selects (one page)
  if (request.namespace_) {
    const std::string& child_ns = *request.namespace_;
    auto add_child = [&](const ExplorerKindRef& k, const Json& item) {
      out.children.push_back(RelatedResource{k.group, k.version, k.kind, k.plural, name_of(item), child_ns});
    };
    const std::set<std::string> owners{uid};
    const auto own_selector = logs::pod_selector(*object, request.kind);
    for (const auto& k : child_kinds_for(request.kind.group, request.kind.kind)) {
      auto owned = co_await logs::list_owned(client, operation, k, child_ns, own_selector, owners, true);
      if (!owned) co_return fail(owned.error());
      // Set and not cleared again, so one short list marks the whole answer.
      if (owned->truncated) out.truncated = true;
      for (const Json& item : owned->items) add_child(k, item);
    }
    if (request.kind.group.empty() && request.kind.kind == "Service") {
      const Json* spec = member_of(*object, "spec");
      const Json* selector = spec != nullptr ? member_of(*spec, "selector") : nullptr;
      // A Service with no selector or an empty one lists no Pods; an empty label selector would
      // bring every Pod of the namespace.
      auto text = selector != nullptr && selector->is_object() ? selector_from_map(*selector) : std::nullopt;
      if (text) {
        const ExplorerKindRef pods = builtin_kind("", "Pod", "pods");
        kube::ListOptions options;
        options.label_selector = std::move(text);
        auto listed = co_await pods_page(client, operation, request.namespace_, std::move(options));
        if (!listed) co_return fail(listed.error());
        if (has_more(*listed)) out.truncated = true;
        for (const Json& item : items_of(*listed)) add_child(pods, item);
      }
    }
  }

  // the groups of the kind
  const auto& kind = request.kind;
  if (kind.group.empty() && kind.kind == "ServiceAccount" && request.namespace_) {
    kube::ListOptions options;
    options.field_selector = "spec.serviceAccountName=" + escape_field_selector_value(request.name);
    auto listed = co_await pods_page(client, operation, request.namespace_, std::move(options));
    if (!listed) co_return fail(listed.error());
    if (has_more(*listed)) out.truncated = true;
    RelatedGroup group{"Used by pods", "No pod in this namespace runs as this service account.", {}};
    for (const Json& pod : items_of(*listed)) {
      group.items.push_back(RelatedResource{"", "v1", "Pod", "pods", name_of(pod), request.namespace_});
    }
    out.groups.push_back(std::move(group));
  } else if (kind.group == rbac_group && (kind.kind == "Role" || kind.kind == "ClusterRole")) {
    struct BindingKind {
      ExplorerKindRef kind;
      std::optional<std::string> ns;
    };
    std::vector<BindingKind> binding_kinds;
    // A ClusterRole can be granted by a ClusterRoleBinding or, within a namespace, by a
    // RoleBinding, so both are searched. A Role can be named by a RoleBinding only.
    if (kind.kind == "ClusterRole") {
      binding_kinds.push_back({builtin_kind(rbac_group, "ClusterRoleBinding", "clusterrolebindings"), std::nullopt});
    }
    binding_kinds.push_back({builtin_kind(rbac_group, "RoleBinding", "rolebindings"), request.namespace_});
    RelatedGroup group{"Bound by", "No binding references this role.", {}};
    for (const auto& b : binding_kinds) {
      kube::ResourceRef list_ref{b.kind.group, b.kind.version, b.kind.plural, b.ns, {}, {}};
      kube::ListOptions options;
      // The metadata-only form of pods_page would not do here: roleRef lies outside the metadata
      // and is needed for the match.
      options.limit = related_list_limit;
      auto step = client.list(std::move(list_ref), std::move(options));
      auto listed = settle(co_await operation.run(std::move(step)));
      if (!listed) co_return fail(listed.error());
      if (has_more(*listed)) out.truncated = true;
      for (const Json& binding : items_of(*listed)) {
        // Filtering happens after the list arrives, so the limit counts bindings read and not
        // bindings shown. The answer can be truncated with no item in the group.
        if (!binding_references_role(binding, kind.kind, request.name)) continue;
        const Json* binding_meta = member_of(binding, "metadata");
        // Read from the binding and not taken from b.ns, which is unset when the request has no
        // namespace.
        auto binding_ns = binding_meta != nullptr ? text_member(*binding_meta, "namespace") : std::nullopt;
        group.items.push_back(rbac_related(b.kind.kind, b.kind.plural, name_of(binding), std::move(binding_ns)));
      }
    }
    out.groups.push_back(std::move(group));
  } else if (kind.group == rbac_group && (kind.kind == "RoleBinding" || kind.kind == "ClusterRoleBinding")) {
    // No further call is needed, as the object already read holds the role and the subjects.
    out.groups = binding_related_groups(*object, request.namespace_);
  }
  co_return out;
}

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

asio::awaitable<Answer> related_command(kubernetes::KubeState& kube, ResourceExplorerState& explorer, Invocation inv) {
  auto request = dispatcher::arg<ExplorerObjectRequest>(inv, "request");
  if (!request) co_return Answer::error(request.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto found = co_await related(kube, explorer, *request, call->context, call->source, call->request_id);
  if (!found) co_return Answer::error(found.error());
  co_return Answer::value(to_json(*found));
}

}  // namespace

// The command captures both states by reference, so they must outlive the returned descriptions.
std::vector<dispatcher::CommandDesc> related_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer) {
  return {dispatcher::async_command("resource_explorer_related", [&kube, &explorer](Invocation inv) {
    return related_command(kube, explorer, std::move(inv));
  })};
}

}  // namespace quelmar::resource_explorer
