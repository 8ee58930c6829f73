/*
 * Answers the RBAC viewer's commands by turning cluster reads into JSON. A listing command decodes
 * and checks its arguments, begins an operation under its request id, obtains a client through
 * that operation, reads, and shapes the result with the summary functions. The client, discovery
 * and list steps run through `operation.run`, which reports a stop apart from the step's own
 * failure. A stop is an error while the client or the catalogue is being fetched, but during a
 * listing it yields the objects read so far, marked truncated. Only the discovered catalogue is
 * kept between calls, in `RbacState` under `discovery_mutex`. The command handlers hold `kube` and
 * `state` by reference, so both must outlive them.
 */
#include "rbac/rbac.hpp"

#include <algorithm>
#include <array>

#include "app/message_helpers.hpp"
#include "kube/discovery.hpp"
#include "kubernetes/client_factory.hpp"
#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"
#include "rbac/bindings.hpp"
#include "runtime/asio.hpp"
#include "runtime/race.hpp"
#include "runtime/stop.hpp"

namespace quelmar::rbac {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

namespace {

// A value that is not a string gives empty text, so a summary field built with this always holds a
// string and never null.
std::string text_or_empty(const Json& object, const char* key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Anything but an array counts as 0, so a role without a rules list reports no rules instead of
// failing.
std::uint64_t count_of(const Json& list) {
  return list.is_array() ? list.size() : 0;
}

}  // namespace

// ---- catalogue -----------------------------------------------------------------------------

std::vector<std::string> intersect_supported_verbs(const std::vector<std::string>& verbs) {
  std::vector<std::string> out;
  // Walking the fixed table rather than the input sets the order and drops duplicates and unknown
  // verbs: {"delete", "get", "get", "bind"} gives {"get", "delete"}.
  for (std::string_view v : supported_verbs) {
    if (std::find(verbs.begin(), verbs.end(), v) != verbs.end()) out.emplace_back(v);
  }
  return out;
}

// Collects in discovery order, then sorts, then cuts. Because the stop comes before the sort,
// resources that discovery lists after the 501st usable one are not considered, even if they would
// have sorted first.
DiscoveredResources collect_resources(const kube::Discovery& discovery) {
  std::vector<ApiResourceSummary> held;
  for (const auto& gv : discovery.groups) {
    for (const auto& r : gv.resources) {
      // One entry past the budget is collected on purpose: holding 501 is what proves that there
      // were more than 500. This break leaves only the inner loop, so the check is repeated after
      // it to end the outer one.
      if (held.size() >= resource_collection_stop) break;
      auto verbs = intersect_supported_verbs(r.verbs);
      // A resource with none of the supported verbs is left out and does not use up the budget.
      if (verbs.empty()) continue;
      held.push_back(ApiResourceSummary{gv.group, gv.version, r.kind, r.plural, r.namespaced, std::move(verbs)});
    }
    if (held.size() >= resource_collection_stop) break;
  }
  // Version takes no part in the comparison. Entries with the same group and kind keep their
  // discovery order because the sort is stable. The core group has an empty name and so comes
  // first.
  std::stable_sort(held.begin(), held.end(), [](const ApiResourceSummary& a, const ApiResourceSummary& b) {
    if (a.group != b.group) return a.group < b.group;
    return a.kind < b.kind;
  });
  DiscoveredResources out;
  // With 501 held this is true and the last entry in sorted order is dropped; with exactly 500
  // nothing is cut and the catalogue counts as complete.
  out.truncated = held.size() > resource_budget;
  if (out.truncated) held.resize(resource_budget);
  out.resources = std::move(held);
  return out;
}

QuelmarError cluster_error(const kube::ClientError& error) {
  return QuelmarError::kubernetes(utils::error_chain_message_with_debug(utils::chain_of(error)));
}

asio::awaitable<Result<std::shared_ptr<kube::Client>>> operation_client(
    kubernetes::KubeState& kube, const RbacOperation& operation, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source) {
  // The awaitable does not start until it is awaited, so the whole client setup happens inside
  // `operation.run`.
  auto step = kubernetes::effective_client(kube, context, source);
  auto raced = co_await operation.run(std::move(step));
  // Two results are nested here: the outer one fails when the operation was stopped, the inner one
  // is the client step's own outcome and is passed on unchanged.
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  co_return std::move(*raced);
}

asio::awaitable<Result<DiscoveredResources>> discover_resources_cached(
    std::shared_ptr<kube::Client> client, kubernetes::KubeState& kube, RbacState& state, const RbacOperation& operation,
    const std::optional<std::string>& context, const std::optional<settings::KubeconfigSourceRef>& source) {
  // Keyed by the kubeconfig the client comes from as well, so two pinned panels of different
  // files never share an entry.
  auto key = co_await cluster_operation::client_cache_key(kube, context, source);
  if (!key) co_return fail(key.error());
  {
    // The lock is confined to this block so that it is released before the discovery is awaited. A
    // `std::mutex` must be unlocked by the thread that locked it, and a coroutine may resume on
    // another. Two callers that miss at the same time therefore both run a discovery, and the
    // later one to finish replaces the entry.
    std::lock_guard lock(state.discovery_mutex);
    const auto now = state.now();
    // Expired entries go before the lookup, so a hit is always fresh. The age is cut to whole
    // seconds: an entry 29.9 s old counts as 29 and stays, one of 30.0 s is removed.
    std::erase_if(state.discovery_cache, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.fetched_at) >=
             discovery_cache_lifetime;
    });
    if (auto hit = state.discovery_cache.find(*key); hit != state.discovery_cache.end()) {
      co_return hit->second.discovered;
    }
  }
  auto step = kube::discover_preferred_resources(*client);
  auto raced = co_await operation.run(std::move(step));
  // Both failures return before the store below, so a stopped or failed discovery is not cached
  // and the next call tries again.
  if (!raced) co_return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) co_return fail(cluster_error(raced->error()));
  // A group version whose API is down is left out of the catalogue, not a failed catalogue.
  for (const auto& skipped : (*raced)->skipped) {
    log::warn(log_target, "Skipped API group version {} in discovery: {}", skipped.group_version,
              utils::error_chain_message_with_debug(utils::chain_of(skipped.error)));
  }
  DiscoveredResources result = collect_resources(**raced);
  {
    std::lock_guard lock(state.discovery_mutex);
    // Makes room before inserting, which keeps the map at 16 entries or fewer. The map cannot be
    // empty in this branch, so `min_element` yields an entry that can be erased.
    if (state.discovery_cache.size() >= discovery_cache_capacity) {
      auto oldest =
          std::min_element(state.discovery_cache.begin(), state.discovery_cache.end(),
                           [](const auto& a, const auto& b) { return a.second.fetched_at < b.second.fetched_at; });
      state.discovery_cache.erase(oldest);
    }
    // The age counts from the end of the discovery, not its start, so a slow one still gets its
    // full lifetime. The truncated flag is stored too, so a cached answer reports the cut as the
    // first one did.
    state.discovery_cache.insert_or_assign(*key, CachedDiscovery{result, state.now()});
  }
  co_return result;
}

// ---- bounded listings ----------------------------------------------------------------------

ListTarget role_target(std::optional<std::string> ns) {
  // Without a namespace the target covers roles in all namespaces. The version is not part of a
  // target; `list_bounded` supplies it.
  return {"rbac.authorization.k8s.io", "roles", std::move(ns)};
}
ListTarget role_binding_target(std::optional<std::string> ns) {
  return {"rbac.authorization.k8s.io", "rolebindings", std::move(ns)};
}
ListTarget cluster_role_target() {
  // Cluster roles belong to no namespace, so there is none to take as a parameter.
  return {"rbac.authorization.k8s.io", "clusterroles", std::nullopt};
}
ListTarget cluster_role_binding_target() {
  return {"rbac.authorization.k8s.io", "clusterrolebindings", std::nullopt};
}
ListTarget service_account_target(std::optional<std::string> ns) {
  // Service accounts are in the core API group, whose name is empty.
  return {"", "serviceaccounts", std::move(ns)};
}

asio::awaitable<Result<RbacList<Json>>> list_bounded(kube::Client& client, const RbacOperation& operation,
                                                     const ListTarget& target) {
  RbacList<Json> out;
  out.limit = item_budget;
  std::optional<std::string> token;
  for (;;) {
    // Cannot wrap below zero, because the copy loop further down never adds more than `remaining`
    // items.
    const std::size_t remaining = item_budget - out.items.size();
    // Reached after, for example, eight full pages of 250 when the server offered another. Ending
    // here also avoids a request with a limit of 0, which the Kubernetes API does not treat as a
    // limit.
    if (remaining == 0) {
      if (token) {
        out.truncated = true;
        out.stop_reason = std::string(item_budget_reason);
      }
      co_return out;
    }
    // "v1" fits each target built above: both the core group and rbac.authorization.k8s.io serve
    // these kinds at that version.
    kube::ResourceRef ref{target.group, "v1", target.plural, target.namespace_, std::nullopt, std::nullopt};
    kube::ListOptions options;
    // The last page shrinks to what the budget still allows: with 1900 items held, 100 are asked
    // for instead of 250. The value is at most 250, so the narrowing cast loses nothing.
    options.limit = static_cast<std::uint32_t>(std::min(remaining, page_size));
    options.continue_token = token;
    auto step = client.list(std::move(ref), std::move(options));
    auto raced = co_await operation.run(std::move(step));
    // A stop still returns success, with the pages gathered so far, so callers must look at
    // `truncated` to tell a partial list from a whole one. A cluster error on any page instead
    // discards what was gathered.
    if (!raced) {
      out.truncated = true;
      out.stop_reason = std::string(cluster_operation::stop_reason_text(raced.error()));
      co_return out;
    }
    if (!*raced) co_return fail(cluster_error(raced->error()));
    Json& page = **raced;
    const Json& items = member(page, "items");
    std::size_t page_items = 0;
    if (items.is_array()) {
      page_items = items.size();
      // The second bound covers a server that returns more items than were asked for.
      for (std::size_t i = 0; i < items.size() && i < remaining; ++i) out.items.push_back(items[i]);
    }
    const Json& next = member(member(page, "metadata"), "continue");
    // Kubernetes marks the last page with a missing or empty continue token; both become no token,
    // which ends the loop.
    token =
        next.is_string() && !next.get<std::string>().empty() ? std::optional(next.get<std::string>()) : std::nullopt;
    // Items were dropped from this page, so the list is partial even if no token follows. With 100
    // remaining and a page of 150, 100 are kept and 50 are lost.
    if (page_items > remaining) {
      out.truncated = true;
      out.stop_reason = std::string(item_budget_reason);
      co_return out;
    }
    // A list that ends at exactly 2000 items leaves here and is not marked truncated.
    if (!token) co_return out;
  }
}

Result<std::optional<std::string>> namespace_scope(const std::optional<std::string>& ns) {
  // Empty text becomes an absent namespace before validation, so an empty argument widens the
  // listing to all namespaces instead of being refused.
  if (!ns || ns->empty()) return std::optional<std::string>{};
  if (auto ok = cluster_operation::validate_namespace(*ns); !ok) return fail(ok.error());
  return ns;
}

// ---- wire records --------------------------------------------------------------------------

OJson to_json(const ApiResourceSummary& s) {
  // `ordered_json` keeps insertion order, so the order of these assignments is the order of the
  // fields on the wire.
  OJson out;
  out["group"] = s.group;
  out["version"] = s.version;
  out["kind"] = s.kind;
  out["name"] = s.name;
  out["namespaced"] = s.namespaced;
  out["supportedVerbs"] = s.supported_verbs;
  return out;
}

OJson role_ref_json(const Json& binding) {
  return to_json(role_ref_of(binding));
}

OJson rbac_subjects(const Json& binding) {
  OJson out = OJson::array();
  const Json& subjects = member(binding, "subjects");
  // A binding without a subjects array still yields an empty array, so the field never changes
  // type.
  if (!subjects.is_array()) return out;
  for (const Json& s : subjects) {
    OJson j;
    j["kind"] = member(s, "kind");
    j["name"] = member(s, "name");
    // Copied only when present, so an absent field stays absent rather than turning into null. The
    // test is also needed because `[]` on a const JSON object requires the key to exist.
    if (s.is_object() && s.contains("namespace")) j["namespace"] = s["namespace"];
    if (s.is_object() && s.contains("apiGroup")) j["apiGroup"] = s["apiGroup"];
    out.push_back(std::move(j));
  }
  return out;
}

OJson role_summary(const Json& role) {
  OJson out;
  out["name"] = text_or_empty(member(role, "metadata"), "name");
  out["namespace"] = text_or_empty(member(role, "metadata"), "namespace");
  out["ruleCount"] = count_of(member(role, "rules"));
  return out;
}

OJson cluster_role_summary(const Json& role) {
  OJson out;
  out["name"] = text_or_empty(member(role, "metadata"), "name");
  out["ruleCount"] = count_of(member(role, "rules"));
  // Only the presence of the key is tested; the contents of the rule are not looked at.
  out["aggregated"] = role.is_object() && role.contains("aggregationRule");
  return out;
}

OJson role_binding_summary(const Json& binding) {
  OJson out;
  out["name"] = text_or_empty(member(binding, "metadata"), "name");
  out["namespace"] = text_or_empty(member(binding, "metadata"), "namespace");
  out["roleRef"] = role_ref_json(binding);
  out["subjects"] = rbac_subjects(binding);
  return out;
}

OJson cluster_role_binding_summary(const Json& binding) {
  OJson out;
  out["name"] = text_or_empty(member(binding, "metadata"), "name");
  out["roleRef"] = role_ref_json(binding);
  out["subjects"] = rbac_subjects(binding);
  return out;
}

OJson service_account_summary(const Json& account) {
  OJson out;
  out["name"] = text_or_empty(member(account, "metadata"), "name");
  out["namespace"] = text_or_empty(member(account, "metadata"), "namespace");
  return out;
}

Result<CallArguments> call_arguments(const dispatcher::Invocation& inv) {
  // Each decode yields a result around the value: the result fails on a bad argument, while an
  // absent optional one is a success holding nothing. The first failure is returned, so the order
  // here decides which error is reported when several arguments are bad.
  auto context = dispatcher::optional_arg<std::string>(inv, "context");
  if (!context) return fail(context.error());
  auto source = settings::KubeconfigSourceRef::from_command(inv);
  if (!source) return fail(source.error());
  auto request_id = dispatcher::arg<std::string>(inv, "requestId");
  if (!request_id) return fail(request_id.error());
  return CallArguments{std::move(*context), std::move(*source), std::move(*request_id)};
}

// ---- commands ------------------------------------------------------------------------------

namespace {

using dispatcher::Answer;
using dispatcher::Invocation;

/// A listing command's frame once its arguments are read: registration, the client, the
/// listing. The guard lives as long as the coroutine frame.
struct Listed {
  // Declared first and therefore destroyed last: the client and the operation are released before
  // the guard ends the registration.
  cluster_operation::RbacOperationGuard guard;
  RbacOperation operation;
  std::shared_ptr<kube::Client> client;
};

asio::awaitable<Result<Listed>> begin_with_client(kubernetes::KubeState& kube, RbacState& state,
                                                  const CallArguments& call) {
  // The operation begins before the client is fetched, because fetching it already has to run
  // under the operation. If the client fails, `begun` and its guard are destroyed on return.
  auto begun = state.control.begin(kube, call.request_id, call.context);
  if (!begun) co_return fail(begun.error());
  auto client = co_await operation_client(kube, begun->operation, call.context, call.source);
  if (!client) co_return fail(client.error());
  co_return Listed{std::move(begun->guard), begun->operation, std::move(*client)};
}

asio::awaitable<Answer> list_api_resources(kubernetes::KubeState& kube, RbacState& state, Invocation inv) {
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto listed = co_await begin_with_client(kube, state, *call);
  if (!listed) co_return Answer::error(listed.error());
  auto found =
      co_await discover_resources_cached(listed->client, kube, state, listed->operation, call->context, call->source);
  if (!found) co_return Answer::error(found.error());
  log::debug(log_target, "RBAC: discovered {} api-resources", found->resources.size());
  // The reported limit is the resource budget of 500, not the 2000 that bounds the object
  // listings.
  RbacList<ApiResourceSummary> list{found->resources, found->truncated, resource_budget, std::nullopt};
  if (found->truncated) list.stop_reason = std::string(resource_budget_reason);
  co_return Answer::value(list_json(list, [](const ApiResourceSummary& s) { return to_json(s); }));
}

// Selects which target function of a `ListingCommand` is called, and whether the namespace
// argument is read.
enum class Scope { namespaced, cluster };

// One row describes a whole listing command. The target pointer that matches `scope` must be set;
// the other is not called and may be null.
struct ListingCommand {
  const char* name;
  Scope scope;
  ListTarget (*namespaced_target)(std::optional<std::string>);
  ListTarget (*cluster_target)();
  OJson (*summary)(const Json&);
  const char* kind_plural;  // for the Debug line
};

// Shared body of the table-driven listings. Arguments are decoded and the namespace is checked
// before the operation begins, so a bad argument fails without reaching the cluster.
asio::awaitable<Answer> run_listing(kubernetes::KubeState& kube, RbacState& state, const ListingCommand& desc,
                                    Invocation inv) {
  // Stays empty for a cluster-wide kind, whose command does not read a namespace argument;
  // `namespace_scope` then passes it through as no namespace.
  std::optional<std::string> ns;
  if (desc.scope == Scope::namespaced) {
    auto given = dispatcher::optional_arg<std::string>(inv, "namespace");
    if (!given) co_return Answer::error(given.error());
    ns = std::move(*given);
  }
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto scope = namespace_scope(ns);
  if (!scope) co_return Answer::error(scope.error());
  auto listed = co_await begin_with_client(kube, state, *call);
  if (!listed) co_return Answer::error(listed.error());
  const ListTarget target = desc.scope == Scope::namespaced ? desc.namespaced_target(*scope) : desc.cluster_target();
  auto list = co_await list_bounded(*listed->client, listed->operation, target);
  if (!list) co_return Answer::error(list.error());
  log::debug(log_target, "RBAC: listed {} {}", list->items.size(), desc.kind_plural);
  co_return Answer::value(list_json(*list, desc.summary));
}

asio::awaitable<Answer> list_users_and_groups(kubernetes::KubeState& kube, RbacState& state, Invocation inv) {
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto listed = co_await begin_with_client(kube, state, *call);
  if (!listed) co_return Answer::error(listed.error());
  // The two listings run one after the other. A stop in the first gives a partial list rather than
  // an error, so the second is still attempted and subjects are collected from whatever both
  // returned.
  auto role_bindings = co_await list_bounded(*listed->client, listed->operation, role_binding_target(std::nullopt));
  if (!role_bindings) co_return Answer::error(role_bindings.error());
  auto cluster_bindings = co_await list_bounded(*listed->client, listed->operation, cluster_role_binding_target());
  if (!cluster_bindings) co_return Answer::error(cluster_bindings.error());
  DiscoveredSubjects found = collect_discovered_subjects(role_bindings->items, cluster_bindings->items);
  found.truncated = role_bindings->truncated || cluster_bindings->truncated;
  // When both lists were cut, the role bindings' reason is the one reported.
  found.stop_reason = role_bindings->stop_reason ? role_bindings->stop_reason : cluster_bindings->stop_reason;
  log::debug(log_target, "RBAC: discovered {} Users and {} Groups", found.users.size(), found.groups.size());
  co_return Answer::value(to_json(found));
}

/// The four readings of one subject's permissions run together; the first that fails stops
/// the others and its error is the command's.
struct JoinedReadings {
  runtime::StopSource stop;
  std::optional<QuelmarError> first_error;  // touched only on the command's strand
};

/// One of the joined readings: the list is left in `into`, or nothing when it failed or a
/// sibling's failure stopped it.
asio::awaitable<void> joined_reading(kube::Client& client, const RbacOperation& operation, ListTarget target,
                                     std::shared_ptr<JoinedReadings> join, std::optional<RbacList<Json>>& into) {
  // `target` is a by-value parameter, so it lives in this coroutine's frame while `list_bounded`
  // refers to it. A stop of the operation comes back as a partial list and is stored below; only
  // the shared stop source makes `raced` itself fail.
  auto raced = co_await runtime::run_until(list_bounded(client, operation, target), join->stop.token());
  if (!raced) co_return;
  if (!*raced) {
    // Only the first failure is kept, and it is recorded before the siblings are told to stop.
    if (!join->first_error) join->first_error = raced->error();
    join->stop.request_stop();
    co_return;
  }
  into = std::move(**raced);
}

// Reads the role bindings, cluster role bindings, roles and cluster roles, and has
// `aggregate_permissions` combine them for one subject. Two namespaces are involved: `namespace`
// belongs to the subject, while `targetNamespace` limits which role bindings and roles are read.
asio::awaitable<Answer> aggregate_subject_permissions(kubernetes::KubeState& kube, RbacState& state, Invocation inv) {
  auto kind = dispatcher::arg<std::string>(inv, "kind");
  if (!kind) co_return Answer::error(kind.error());
  auto name = dispatcher::arg<std::string>(inv, "name");
  if (!name) co_return Answer::error(name.error());
  auto subject_ns = dispatcher::optional_arg<std::string>(inv, "namespace");
  if (!subject_ns) co_return Answer::error(subject_ns.error());
  auto call = call_arguments(inv);
  if (!call) co_return Answer::error(call.error());
  auto target_ns = dispatcher::optional_arg<std::string>(inv, "targetNamespace");
  if (!target_ns) co_return Answer::error(target_ns.error());
  // The subject's namespace is only checked, not normalised: it is handed on as given, even when
  // empty, unlike the target namespace, where empty becomes absent.
  if (*subject_ns && !(*subject_ns)->empty()) {
    if (auto ok = cluster_operation::validate_namespace(**subject_ns); !ok) co_return Answer::error(ok.error());
  }
  auto scope = namespace_scope(*target_ns);
  if (!scope) co_return Answer::error(scope.error());

  auto listed = co_await begin_with_client(kube, state, *call);
  if (!listed) co_return Answer::error(listed.error());
  kube::Client& client = *listed->client;
  const RbacOperation& operation = listed->operation;
  auto join = std::make_shared<JoinedReadings>();
  // The readings write into these slots by reference and also borrow the client and operation from
  // this frame, so all four must have finished before this coroutine returns.
  std::optional<RbacList<Json>> rb_read;
  std::optional<RbacList<Json>> crb_read;
  std::optional<RbacList<Json>> r_read;
  std::optional<RbacList<Json>> cr_read;
  auto role_bindings = joined_reading(client, operation, role_binding_target(*scope), join, rb_read);
  auto cluster_bindings = joined_reading(client, operation, cluster_role_binding_target(), join, crb_read);
  auto roles = joined_reading(client, operation, role_target(*scope), join, r_read);
  auto cluster_roles = joined_reading(client, operation, cluster_role_target(), join, cr_read);
  // Pairs of pairs make four concurrent readings. Building them starts nothing; they run when the
  // outer pair is awaited.
  auto bindings = runtime::both_of(std::move(role_bindings), std::move(cluster_bindings));
  auto rules = runtime::both_of(std::move(roles), std::move(cluster_roles));
  co_await runtime::both_of(std::move(bindings), std::move(rules));
  // Checked before the empty slots, since a failed reading leaves its own slot empty and may leave
  // its siblings' empty too. The caller then sees the real cause.
  if (join->first_error) co_return Answer::error(*join->first_error);
  if (!rb_read || !crb_read || !r_read || !cr_read)
    co_return Answer::error(QuelmarError::kubernetes("a reading ended without a list"));
  // A tuple of references gives the four lists short names without copying them.
  std::tuple<RbacList<Json>&, RbacList<Json>&, RbacList<Json>&, RbacList<Json>&> lists{*rb_read, *crb_read, *r_read,
                                                                                       *cr_read};
  auto& [rb, crb, r, cr] = lists;
  SubjectPermissions result = aggregate_permissions(*kind, *name, *subject_ns, rb.items, crb.items, r.items, cr.items);
  for (const RbacList<Json>* list : {&rb, &crb, &r, &cr}) {
    result.truncated = result.truncated || list->truncated;
    // The first reason in the order role bindings, cluster role bindings, roles, cluster roles is
    // kept; a cut in any of the lists marks the result as truncated.
    if (!result.stop_reason) result.stop_reason = list->stop_reason;
  }
  log::debug(log_target, "RBAC: aggregated {} bindings, {} rules for {}/{}", result.bindings.size(),
             result.rules.size(), *kind, *name);
  co_return Answer::value(to_json(result));
}

// Adding a row is enough to register another listing, as `commands` loops over this table. The
// handlers keep references to the rows, which works because the array has static storage.
const ListingCommand listing_commands[] = {
    {"kubernetes_rbac_list_roles", Scope::namespaced, role_target, nullptr, role_summary, "Roles"},
    {"kubernetes_rbac_list_cluster_roles", Scope::cluster, nullptr, cluster_role_target, cluster_role_summary,
     "ClusterRoles"},
    {"kubernetes_rbac_list_role_bindings", Scope::namespaced, role_binding_target, nullptr, role_binding_summary,
     "RoleBindings"},
    {"kubernetes_rbac_list_cluster_role_bindings", Scope::cluster, nullptr, cluster_role_binding_target,
     cluster_role_binding_summary, "ClusterRoleBindings"},
    {"kubernetes_rbac_list_service_accounts", Scope::namespaced, service_account_target, nullptr,
     service_account_summary, "ServiceAccounts"},
};

}  // namespace

std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, RbacState& state) {
  using dispatcher::async_command;
  using dispatcher::sync_command;
  std::vector<dispatcher::CommandDesc> out;
  out.push_back(async_command("kubernetes_rbac_list_api_resources", [&kube, &state](Invocation inv) {
    return list_api_resources(kube, state, std::move(inv));
  }));
  for (const ListingCommand& desc : listing_commands) {
    // `desc` refers to the table row itself, not to a loop copy, so the captured reference stays
    // valid after the loop ends.
    out.push_back(async_command(
        desc.name, [&kube, &state, &desc](Invocation inv) { return run_listing(kube, state, desc, std::move(inv)); }));
  }
  out.push_back(async_command("kubernetes_rbac_list_users_and_groups", [&kube, &state](Invocation inv) {
    return list_users_and_groups(kube, state, std::move(inv));
  }));
  out.push_back(async_command("kubernetes_rbac_aggregate_subject_permissions", [&kube, &state](Invocation inv) {
    return aggregate_subject_permissions(kube, state, std::move(inv));
  }));
  // Takes the same `requestId` that the running command was started with, and goes through the
  // same `state.control` where that command began its operation. It is synchronous and needs no
  // client.
  out.push_back(sync_command("cancel_rbac_operation", [&state](const Invocation& inv) {
    auto id = dispatcher::arg<std::string>(inv, "requestId");
    if (!id) return Answer::error(id.error());
    return dispatcher::answer(state.control.cancel(*id));
  }));
  return out;
}

}  // namespace quelmar::rbac
