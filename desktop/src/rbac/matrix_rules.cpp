/*
 * Turns one rules review of a namespace into allowed cells, so that those checks need no review of
 * their own. seed_self_permissions runs the review under a scheduler permit and a time limit, then
 * tests the unanswered checks against the returned rules with matches_rule and writes the grants
 * under the session lock. Matching errs towards no match, which merely leaves a check pending.
 * review_error sorts client errors into those worth a cool-down and the rest.
 */
#include "rbac/matrix_rules.hpp"

#include <algorithm>

#include "app/message_helpers.hpp"
#include "runtime/race.hpp"

namespace quelmar::rbac::matrix {

using Json = nlohmann::json;

ReviewError review_error(const kube::ClientError& error) {
  if (auto hint = cluster_operation::too_many_requests_hint(error)) {
    return ReviewError{ReviewError::Kind::too_many_requests, *hint, {}};
  }
  return ReviewError{ReviewError::Kind::failed, std::chrono::seconds{0},
                     utils::error_chain_message_with_debug(utils::chain_of(error))};
}

namespace rules {

namespace {

// A key that is missing or not an array matches nothing, and elements that are not strings are
// skipped, so a malformed rule grants nothing.
bool any_of_texts(const Json& rule, const char* key, const auto& accepts) {
  auto it = rule.find(key);
  if (it == rule.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(),
                     [&](const Json& v) { return v.is_string() && accepts(v.get_ref<const std::string&>()); });
}

}  // namespace

bool matches_rule(const Json& rule, const ApiResourceSummary& resource, const std::string& verb) {
  if (!rule.is_object() || !resource.namespaced) return false;
  // A rule limited to certain object names does not grant the verb on the whole resource, so it is
  // left to a separate review.
  if (auto names = rule.find("resourceNames"); names != rule.end() && names->is_array() && !names->empty())
    return false;
  if (!any_of_texts(rule, "apiGroups", [&](const std::string& g) { return g == "*" || g == resource.group; })) {
    return false;
  }
  if (!any_of_texts(rule, "verbs", [&](const std::string& v) { return v == "*" || v == verb; })) return false;
  const auto slash = resource.name.find('/');
  return any_of_texts(rule, "resources", [&](const std::string& r) {
    if (r == "*" || r == resource.name) return true;
    return slash != std::string::npos && r.size() > 2 && r.compare(0, 2, "*/") == 0 &&
           r.compare(2, std::string::npos, resource.name, slash + 1) == 0;
  });
}

// The namespace is taken by value so that it lives in the coroutine frame; the client is a
// reference and must outlive the call.
asio::awaitable<ReviewOutcome> review_rules(kube::Client& client, std::string ns) {
  Json review = {{"apiVersion", "authorization.k8s.io/v1"},
                 {"kind", "SelfSubjectRulesReview"},
                 {"metadata", Json::object()},
                 {"spec", {{"namespace", std::move(ns)}}}};
  kube::ResourceRef ref{"authorization.k8s.io", "v1",         "selfsubjectrulesreviews",
                        std::nullopt,           std::nullopt, std::nullopt};
  auto answered = co_await client.create(std::move(ref), std::move(review));
  if (!answered) co_return tl::unexpected(review_error(answered.error()));
  auto status = answered->is_object() ? answered->find("status") : answered->end();
  if (!answered->is_object() || status == answered->end() || !status->is_object()) {
    co_return std::optional<Json>{};
  }
  co_return std::optional<Json>{*status};
}

namespace {

asio::awaitable<ReviewOutcome> permitted_review(const cluster_operation::RbacOperation& operation,
                                                cluster_operation::MatrixScheduler& scheduler, RulesReview review) {
  // The permit is a local of this coroutine, so it is held until the review has finished. The
  // "stopped" text serves only as a filler, as the caller asks the operation itself for the stop.
  auto permit = co_await operation.run(scheduler.acquire());
  if (!permit) co_return tl::unexpected(ReviewError{ReviewError::Kind::failed, {}, "stopped"});
  co_return co_await review();
}

}  // namespace

asio::awaitable<std::optional<cluster_operation::RbacStopReason>> seed_self_permissions(
    SharedSession& session, const cluster_operation::RbacOperation& operation,
    cluster_operation::MatrixScheduler& scheduler, RulesReview review) {
  auto both = permitted_review(operation, scheduler, std::move(review));
  // The limit covers the wait for a permit as well as the review, so a crowded scheduler cannot
  // hold up the batch for longer.
  auto limited = runtime::with_timeout(operation.run(std::move(both)), seed_time_limit);
  auto outcome = co_await std::move(limited);
  Json rules = Json::array();
  // An empty outcome means the time limit passed. That, a failed review or a missing status leaves
  // `rules` empty, and the checks are then reviewed one by one.
  if (outcome) {
    // The operation's stop, in the permit wait or the review, ends the batch unseeded.
    if (!*outcome) co_return outcome->error();
    if (auto stopped = operation.stop_now()) co_return *stopped;
    const ReviewOutcome& reviewed = **outcome;
    if (reviewed && *reviewed) {
      if (auto it = (*reviewed)->find("resourceRules"); it != (*reviewed)->end() && it->is_array()) rules = *it;
    } else if (!reviewed && reviewed.error().kind == ReviewError::Kind::too_many_requests) {
      // A hint of 0 s still gives a cool-down of 1 s, while a hint of 5 s is used as it is.
      scheduler.cool_down(
          std::max<cluster_operation::Clock::duration>(seed_min_cool_down, reviewed.error().retry_after));
    }
  }
  std::lock_guard lock(session.mutex);
  MatrixSession& s = session.session;
  // The mark is set even when nothing was learned, so later batches do not repeat the attempt.
  s.self_seeded = true;
  if (rules.empty()) co_return std::nullopt;
  for (Check& check : s.checks) {
    // Existing results are kept; a rule only fills in checks that are still open.
    if (check.result) continue;
    const ApiResourceSummary& resource = (*s.resources)[check.resource_index];
    for (const Json& rule : rules) {
      if (matches_rule(rule, resource, check.verb)) {
        check.result = AccessCell{true, false, std::string(granted_by_rules_reason), std::nullopt};
        break;
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace rules
}  // namespace quelmar::rbac::matrix
