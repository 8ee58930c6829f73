/*
 * Finds out who may perform one verb on one resource by collecting candidates from three
 * cluster-wide lists and asking the API server about them one review at a time. A small pool of
 * coroutines takes candidates from a shared index, and their outcomes are folded into one result
 * with stop reasons and truncation flags. Network calls and pauses run through the operation begun
 * on the state's control, so a stop arrives as a value beside the call's own error. A stop during
 * the reviews leaves a partial result, while an error in setup or listing fails the command. The
 * readiness check uses the same control and rate limiter to ask whether the caller holds the
 * rights this work needs.
 */
#include "rbac/who_can.hpp"

#include <array>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/message_helpers.hpp"
#include "log/log.hpp"
#include "rbac/bindings.hpp"
#include "runtime/task_count.hpp"

namespace quelmar::rbac {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using cluster_operation::RbacOperation;

// Subject kinds are compared exactly, so "user" is refused as unsupported. A ServiceAccount
// without a namespace fails here, before anything is sent.
Result<Json> build_matrix_sar_spec(const std::string& subject_kind, const std::string& subject_name,
                                   const std::optional<std::string>& subject_namespace,
                                   const ApiResourceSummary& resource, const std::string& verb,
                                   const std::optional<std::string>& target_namespace) {
  Json spec = Json::object();
  if (subject_kind == "User") {
    spec["user"] = subject_name;
  } else if (subject_kind == "Group") {
    // A group is asked about with no user, so the answer covers what membership of that group
    // alone grants.
    spec["groups"] = Json::array({subject_name});
  } else if (subject_kind == "ServiceAccount") {
    if (!subject_namespace) return fail(QuelmarError::kubernetes("subjectNamespace is required for ServiceAccount"));
    // A review looks just at the user and groups it is given, so the account's groups must be sent
    // too or rights granted through them would be missed.
    ServiceAccountIdentity identity = service_account_identity(subject_name, *subject_namespace);
    spec["user"] = identity.user;
    spec["groups"] = identity.groups;
  } else {
    return fail(QuelmarError::kubernetes("Unsupported subjectKind '" + subject_kind + "'"));
  }
  Json attributes = {{"group", resource.group}, {"resource", resource.name}, {"verb", verb}};
  // Without a namespace, a review of a namespaced resource asks about all namespaces. A target
  // given for a cluster-scoped resource is dropped.
  if (resource.namespaced && target_namespace) attributes["namespace"] = *target_namespace;
  spec["resourceAttributes"] = std::move(attributes);
  return spec;
}

// Compares whole parts, not substrings. Adding "b" to "a; b" first compares "a", then "b", and
// returns without a change; adding "c" gives "a; b; c". A reason must not contain "; " itself,
// because its pieces would be compared separately and the repeat not noticed.
void add_stop_reason(std::optional<std::string>& stop_reason, std::string_view reason) {
  if (!stop_reason) {
    stop_reason = std::string(reason);
    return;
  }
  // This view points into the string that is appended to below, so it must not be read after the
  // loop: the append may move the characters.
  std::string_view rest = *stop_reason;
  for (;;) {
    const auto cut = rest.find("; ");
    // For the last part `cut` is npos, and substr then takes the rest of the text.
    if (rest.substr(0, cut) == reason) return;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  *stop_reason += "; ";
  *stop_reason += reason;
}

namespace {

// One subject to ask about. The namespace is set for service accounts and left empty for users and
// groups, which have none.
struct Candidate {
  std::string kind;
  std::string name;
  std::optional<std::string> namespace_;
};

/// A finished check's result, or the stop that ended it.
using Outcome = tl::expected<SubjectAccessResult, cluster_operation::RbacStopReason>;

// Turns a check that could not be answered into a row with both flags false and the error set, so
// one bad subject does not cost the others their answers.
SubjectAccessResult failed_check(const Candidate& c, std::string error) {
  return SubjectAccessResult{c.kind, c.name, c.namespace_, false, false, std::nullopt, std::move(error)};
}

// Failures leave by two ways: a stop of the operation is returned as the unexpected value, while
// anything wrong with this one candidate becomes a failed row.
asio::awaitable<Outcome> check_one(kube::Client& client, const RbacOperation& operation,
                                   cluster_operation::RbacRateLimiter& limiter, const Candidate& candidate,
                                   const ApiResourceSummary& resource, const WhoCanAccessRequest& request) {
  auto spec = build_matrix_sar_spec(candidate.kind, candidate.name, candidate.namespace_, resource, request.verb,
                                    request.target_namespace);
  Json review;
  if (spec) {
    // Built once and sent again unchanged on a retry. Moving the spec out leaves `spec` itself
    // still holding a value, so the later test of it stays valid.
    review = {{"apiVersion", "authorization.k8s.io/v1"},
              {"kind", "SubjectAccessReview"},
              {"metadata", Json::object()},
              {"spec", std::move(*spec)}};
  }
  // A 429 is asked again, paced like every review, after a pause that holds back the
  // other reviews of this control too.
  Json body;
  for (int attempt = 0;; ++attempt) {
    // The wait is repeated for a retry as well, and a stop that comes during it ends the check
    // without a request.
    auto waited = co_await operation.run(limiter.wait());
    if (!waited) co_return tl::unexpected(waited.error());
    if (!spec) co_return failed_check(candidate, spec.error().message());
    kube::ResourceRef ref{"authorization.k8s.io", "v1",         "subjectaccessreviews",
                          std::nullopt,           std::nullopt, std::nullopt};
    auto step = client.create(std::move(ref), review);
    // The result has two layers: the outer one says whether the operation was stopped, the inner
    // one whether the request succeeded.
    auto answered = co_await operation.run(std::move(step));
    if (!answered) co_return tl::unexpected(answered.error());
    if (*answered) {
      body = std::move(**answered);
      break;
    }
    const kube::ClientError& error = answered->error();
    // Just a 429 yields a hint; any other client error falls through and becomes a failed row at
    // once.
    if (auto hint = cluster_operation::too_many_requests_hint(error)) {
      // The pause is taken even after the last attempt, since the limiter is shared and the other
      // reviews must slow down too. With three attempts, the 429 of attempt 2 still cools down,
      // then 2 + 1 < 3 is false and the row fails.
      auto paused = co_await operation.run(limiter.cool_down(cluster_operation::retry_backoff(attempt, *hint)));
      if (!paused) co_return tl::unexpected(paused.error());
      if (attempt + 1 < cluster_operation::review_attempts) continue;
    }
    co_return failed_check(candidate, utils::error_chain_message_with_debug(utils::chain_of(error)));
  }
  auto status = body.is_object() ? body.find("status") : body.end();
  // A reply without a status object is reported as an error, so that it cannot be read as a plain
  // "not allowed".
  if (!body.is_object() || status == body.end() || !status->is_object()) {
    co_return failed_check(candidate, std::string(no_status_message));
  }
  SubjectAccessResult out{candidate.kind, candidate.name, candidate.namespace_, false,
                          false,          std::nullopt,   std::nullopt};
  // A missing or non-boolean value reads as false. Both flags may be false together: the server
  // then neither allows nor explicitly denies.
  auto flag = [&](const char* key) {
    auto it = status->find(key);
    return it != status->end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = status->find(key);
    if (it != status->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  out.allowed = flag("allowed");
  out.denied = flag("denied");
  out.reason = text("reason");
  // An evaluation error can accompany a usable answer, so a row may have `allowed` true and an
  // error as well.
  out.error = text("evaluationError");
  co_return out;
}

/// Runs the checks with at most `who_can_in_flight` at once, on the caller's strand, and
/// answers the outcomes in the order they finished.
asio::awaitable<std::vector<Outcome>> run_checks(kube::Client& client, const RbacOperation& operation,
                                                 cluster_operation::RbacRateLimiter& limiter,
                                                 const std::vector<Candidate>& candidates,
                                                 const ApiResourceSummary& resource,
                                                 const WhoCanAccessRequest& request) {
  // State the workers share without a lock, which holds because they are spawned on the caller's
  // executor and that is a strand. The closures own it jointly with this coroutine.
  struct Shared {
    std::size_t next = 0;
    std::vector<Outcome> outcomes;
    runtime::TaskCount running;
    std::exception_ptr failure;
  };
  auto shared = std::make_shared<Shared>();
  auto executor = co_await asio::this_coro::executor;
  // Three candidates start three workers rather than eight; an empty list starts none and gives no
  // outcomes.
  const std::size_t workers = std::min(who_can_in_flight, candidates.size());
  for (std::size_t w = 0; w < workers; ++w) {
    // Counted before the spawn, so the wait below includes a worker that has not begun to run yet.
    shared->running.running.fetch_add(1);
    // The references captured here point into this coroutine's frame and its caller's, so this
    // function must not return before the workers are done.
    auto worker = [&, shared]() -> asio::awaitable<void> {
      while (shared->next < candidates.size()) {
        // The index moves on before the first suspension, so two workers cannot take the same
        // candidate.
        const Candidate& c = candidates[shared->next++];
        shared->outcomes.push_back(co_await check_one(client, operation, limiter, c, resource, request));
      }
    };
    auto done = [shared](std::exception_ptr e) {
      // The first exception is kept and later ones are dropped. It is stored before the worker is
      // counted as finished, so the waiter sees it.
      if (e && !shared->failure) shared->failure = e;
      shared->running.finished();
    };
    // co_spawn receives the closure, not a started coroutine, and so keeps its captures alive as
    // long as the worker runs.
    asio::co_spawn(executor, std::move(worker), std::move(done));
  }
  co_await shared->running.all_finished();
  // Rethrown after the wait, because the other workers still use the referenced arguments until
  // they end.
  if (shared->failure) std::rethrow_exception(shared->failure);
  co_return std::move(shared->outcomes);
}

}  // namespace

asio::awaitable<Result<WhoCanAccessResult>> who_can_access(kubernetes::KubeState& kube, RbacState& state,
                                                           const WhoCanAccessRequest& request) {
  // An empty target is let through unchecked; in a review it means all namespaces, like an absent
  // one.
  if (request.target_namespace && !request.target_namespace->empty()) {
    if (auto ok = cluster_operation::validate_namespace(*request.target_namespace); !ok) co_return fail(ok.error());
  }
  auto begun = state.control.begin(kube, request.request_id, request.context);
  if (!begun) co_return fail(begun.error());
  const RbacOperation operation = begun->operation;
  auto client = co_await operation_client(kube, operation, request.context, request.kubeconfig_source);
  if (!client) co_return fail(client.error());

  auto accounts = co_await list_bounded(**client, operation, service_account_target(std::nullopt));
  if (!accounts) co_return fail(accounts.error());
  auto role_bindings = co_await list_bounded(**client, operation, role_binding_target(std::nullopt));
  if (!role_bindings) co_return fail(role_bindings.error());
  auto cluster_bindings = co_await list_bounded(**client, operation, cluster_role_binding_target());
  if (!cluster_bindings) co_return fail(cluster_bindings.error());

  WhoCanAccessResult out;
  out.inventory_truncated = accounts->truncated || role_bindings->truncated || cluster_bindings->truncated;
  // The first list that stopped, in the order they were read, gives the reason; reasons of the
  // later lists are not added.
  out.stop_reason = accounts->stop_reason        ? accounts->stop_reason
                    : role_bindings->stop_reason ? role_bindings->stop_reason
                                                 : cluster_bindings->stop_reason;

  std::vector<Candidate> candidates;
  for (const Json& sa : accounts->items) {
    // Reading a key of a non-object would throw, so such an item gets empty metadata and ends up
    // with an empty name and namespace.
    const Json meta = sa.is_object() ? sa.value("metadata", Json::object()) : Json::object();
    candidates.push_back(
        Candidate{"ServiceAccount", meta.value("name", std::string()), meta.value("namespace", std::string())});
  }
  const DiscoveredSubjects subjects = collect_discovered_subjects(role_bindings->items, cluster_bindings->items);
  for (const auto& u : subjects.users) candidates.push_back(Candidate{"User", u, std::nullopt});
  for (const auto& g : subjects.groups) candidates.push_back(Candidate{"Group", g, std::nullopt});
  // Counted before the cut below, so the user can see how many subjects were left out.
  out.total_subjects = candidates.size();
  // The cut falls on the end of the list: accounts come first, then users, then groups. With 480
  // accounts, 30 users and 10 groups, 20 users and no group are checked.
  if (candidates.size() > who_can_max_subjects) {
    candidates.resize(who_can_max_subjects);
    add_stop_reason(out.stop_reason, request_budget_reason);
  }

  // The spec builder reads just the group, name and namespaced flag of this summary; the verb
  // reaches it separately through the request.
  const ApiResourceSummary resource{request.group, "", "", request.resource, request.namespaced, {request.verb}};
  auto outcomes = co_await run_checks(**client, operation, state.control.rate_limiter(), candidates, resource, request);
  for (auto& outcome : outcomes) {
    // A stop can be returned for many candidates at once; merging by text leaves each distinct
    // reason in the answer once.
    if (!outcome) {
      add_stop_reason(out.stop_reason, cluster_operation::stop_reason_text(outcome.error()));
    } else {
      out.results.push_back(std::move(*outcome));
    }
  }
  out.truncated = out.stop_reason.has_value() || out.inventory_truncated;
  log::debug(log_target, "RBAC: who_can_access scanned {} subjects on {}/{}", out.results.size(), request.group,
             request.resource);
  co_return out;
}

// Insertion order is the order of the keys in the output. Absent optionals are left out instead of
// being written as null.
OJson to_json(const WhoCanAccessResult& result) {
  OJson results = OJson::array();
  for (const SubjectAccessResult& r : result.results) {
    OJson j;
    j["kind"] = r.kind;
    j["name"] = r.name;
    if (r.namespace_) j["namespace"] = *r.namespace_;
    j["allowed"] = r.allowed;
    j["denied"] = r.denied;
    if (r.reason) j["reason"] = *r.reason;
    if (r.error) j["error"] = *r.error;
    results.push_back(std::move(j));
  }
  OJson out;
  out["results"] = std::move(results);
  // Rows that failed count as evaluated; candidates that were cut off or stopped do not, which is
  // why this can be below totalSubjects.
  out["evaluatedSubjects"] = result.results.size();
  out["totalSubjects"] = result.total_subjects;
  out["truncated"] = result.truncated;
  out["inventoryTruncated"] = result.inventory_truncated;
  if (result.stop_reason) out["stopReason"] = *result.stop_reason;
  return out;
}

namespace {

/// What who-can itself does, and how it is named for the user.
struct NeededAccess {
  std::string_view group;
  std::string_view resource;
  std::string_view verb;
  std::string_view shown;
};
// The order here is the order in which refused rights are named to the user.
constexpr std::array<NeededAccess, 4> who_can_needs{{
    {"", "serviceaccounts", "list", "list serviceaccounts in all namespaces"},
    {"rbac.authorization.k8s.io", "rolebindings", "list", "list rolebindings in all namespaces"},
    {"rbac.authorization.k8s.io", "clusterrolebindings", "list", "list clusterrolebindings"},
    {"authorization.k8s.io", "subjectaccessreviews", "create", "create subjectaccessreviews"},
}};

}  // namespace

// Unlike the subject checks, a stop or a failed request ends the whole answer here, as a partly
// checked list could wrongly look ready.
asio::awaitable<Result<WhoCanReadiness>> who_can_readiness(kubernetes::KubeState& kube, RbacState& state,
                                                           const CallArguments& call) {
  auto begun = state.control.begin(kube, call.request_id, call.context);
  if (!begun) co_return fail(begun.error());
  const RbacOperation operation = begun->operation;
  auto client = co_await operation_client(kube, operation, call.context, call.source);
  if (!client) co_return fail(client.error());
  WhoCanReadiness out;
  for (const NeededAccess& need : who_can_needs) {
    auto waited = co_await operation.run(state.control.rate_limiter().wait());
    if (!waited) co_return fail(QuelmarError::other(std::string(cluster_operation::stop_reason_text(waited.error()))));
    // A self review names no subject because the server judges the caller. Leaving out the
    // namespace asks about all namespaces, which is what the cluster-wide lists need.
    const Json review = {
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SelfSubjectAccessReview"},
        {"metadata", Json::object()},
        {"spec", {{"resourceAttributes", {{"group", need.group}, {"resource", need.resource}, {"verb", need.verb}}}}}};
    kube::ResourceRef ref{"authorization.k8s.io", "v1",         "selfsubjectaccessreviews",
                          std::nullopt,           std::nullopt, std::nullopt};
    auto answered = co_await operation.run((*client)->create(std::move(ref), review));
    if (!answered)
      co_return fail(QuelmarError::other(std::string(cluster_operation::stop_reason_text(answered.error()))));
    if (!*answered) {
      co_return fail(
          QuelmarError::kubernetes(utils::error_chain_message_with_debug(utils::chain_of(answered->error()))));
    }
    const Json& body = **answered;
    auto status = body.is_object() ? body.find("status") : body.end();
    const bool allowed =
        body.is_object() && status != body.end() && status->is_object() && status->value("allowed", false) == true;
    if (!allowed) out.missing.emplace_back(need.shown);
  }
  co_return out;
}

OJson to_json(const WhoCanReadiness& readiness) {
  OJson out;
  out["ready"] = readiness.missing.empty();
  out["missing"] = readiness.missing;
  return out;
}

// The handlers keep references to both states, so these must outlive the registered commands.
std::vector<dispatcher::CommandDesc> who_can_commands(kubernetes::KubeState& kube, RbacState& state) {
  return {dispatcher::async_command("kubernetes_rbac_who_can_access",
                                    [&kube, &state](dispatcher::Invocation inv) -> asio::awaitable<dispatcher::Answer> {
                                      auto request = dispatcher::arg<WhoCanAccessRequest>(inv, "request");
                                      if (!request) co_return dispatcher::Answer::error(request.error());
                                      auto result = co_await who_can_access(kube, state, *request);
                                      if (!result) co_return dispatcher::Answer::error(result.error());
                                      co_return dispatcher::Answer::value(to_json(*result));
                                    }),
          dispatcher::async_command("kubernetes_rbac_who_can_check",
                                    [&kube, &state](dispatcher::Invocation inv) -> asio::awaitable<dispatcher::Answer> {
                                      auto call = call_arguments(inv);
                                      if (!call) co_return dispatcher::Answer::error(call.error());
                                      auto result = co_await who_can_readiness(kube, state, *call);
                                      if (!result) co_return dispatcher::Answer::error(result.error());
                                      co_return dispatcher::Answer::value(to_json(*result));
                                    })};
}

}  // namespace quelmar::rbac

namespace quelmar::json {

Decoded<rbac::WhoCanAccessRequest> Decoder<rbac::WhoCanAccessRequest>::decode(const Json& v) {
  static constexpr std::array<std::string_view, 8> keys = {
      "group", "resource", "verb", "targetNamespace", "namespaced", "context", "kubeconfigSource", "requestId"};
  // The request may also come as an array of its values, which must then hold exactly as many
  // elements as there are keys.
  if (v.is_array() && v.size() != keys.size()) {
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct WhoCanAccessRequest with 8 elements");
  }
  // Unknown keys are refused before any value is read, so a misspelt optional field fails instead
  // of being ignored.
  if (auto known = settings::refuse_unknown_fields(v, keys); !known) return tl::unexpected(known.error());
  auto reader = RecordReader::open(v, "struct WhoCanAccessRequest", keys);
  if (!reader) return tl::unexpected(reader.error());
  rbac::WhoCanAccessRequest out;
  auto read = reader->read(Field{"group", out.group}, Field{"resource", out.resource}, Field{"verb", out.verb},
                           Field{"targetNamespace", out.target_namespace}, Field{"namespaced", out.namespaced},
                           Field{"context", out.context}, Field{"kubeconfigSource", out.kubeconfig_source},
                           Field{"requestId", out.request_id});
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace quelmar::json
