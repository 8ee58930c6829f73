/*
 * Runs the RBAC grant functions, and two helpers that come in with who_can.hpp, on small
 * hand-built JSON objects and compares the results with exact values or whole JSON dumps. The
 * small builder functions make the subjects, rules and cluster roles, and the larger tests are
 * tables of named cases walked by one loop. Matching and role resolution are tested alone first,
 * then together through aggregate_permissions, which needs both. The tests share no state, so they
 * can run in any order. List order matters almost throughout: vectors and dumps are compared
 * element by element.
 */
#include "rbac/bindings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rbac/who_can.hpp"

namespace quelmar::rbac {
namespace {

using Json = nlohmann::json;

// Without `ns` the key is left out altogether, while an empty string writes `"namespace": ""`. The
// matching cases need both forms, since an absent and an empty namespace are separate inputs that
// must give the same answer.
Json subject(const char* kind, const char* name, std::optional<std::string> ns = std::nullopt) {
  Json s = {{"kind", kind}, {"name", name}};
  if (ns) s["namespace"] = *ns;
  return s;
}

// The groups are compared as a vector, so their order is part of the expectation: all accounts,
// then those of the namespace, then all authenticated users.
TEST(ServiceAccountIdentity, UserAndThreeGroups) {
  auto id = service_account_identity("builder", "ci");
  EXPECT_EQ(id.user, "system:serviceaccount:ci:builder");
  EXPECT_EQ(id.groups,
            (std::vector<std::string>{"system:serviceaccounts", "system:serviceaccounts:ci", "system:authenticated"}));
}

// Each row is one query against one subject list. The `binding_ns` and `ns` columns are easy to
// mix up: the first is where the binding lives, the second is the namespace of the account being
// asked about.
TEST(BindingMatch, DirectViaAndNone) {
  const std::optional<std::string> ci = "ci";
  const std::optional<std::string> cluster_wide;  // a ClusterRoleBinding
  struct Case {
    const char* what;
    std::optional<std::string> binding_ns;
    std::string kind;
    std::string name;
    std::optional<std::string> ns;
    Json subjects;
    BindingMatch::Kind expected;
    // Stays empty for `none` and `direct`; for `via` it is the kind and name of the subject that
    // matched, joined by a space.
    std::string via;
  };
  // The namespace rows differ in small ways. An account subject without a namespace takes the
  // binding's: in a binding of ci it names ci/builder and matches, in one of prod it names
  // prod/builder and does not, and in a cluster binding it names nobody. A query with no namespace
  // at all is a separate case, which does match such a subject in a cluster binding but gets no
  // groups. A query with an empty namespace is different again: it still gets groups, among them
  // "system:serviceaccounts:" with nothing after the colon.
  const std::vector<Case> cases = {
      {"direct beats an indirect subject before it", ci, "ServiceAccount", "builder", ci,
       Json::array({subject("Group", "system:serviceaccounts:ci"), subject("ServiceAccount", "builder", "ci")}),
       BindingMatch::Kind::direct, ""},
      {"through the namespace group", ci, "ServiceAccount", "builder", ci,
       Json::array({subject("Group", "system:serviceaccounts:ci")}), BindingMatch::Kind::via,
       "Group system:serviceaccounts:ci"},
      {"through the user name", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("User", "system:serviceaccount:ci:builder")}), BindingMatch::Kind::via,
       "User system:serviceaccount:ci:builder"},
      {"through all service accounts", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("Group", "system:serviceaccounts")}), BindingMatch::Kind::via,
       "Group system:serviceaccounts"},
      {"through authenticated", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("Group", "system:authenticated")}), BindingMatch::Kind::via, "Group system:authenticated"},
      {"not through unauthenticated", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("Group", "system:unauthenticated")}), BindingMatch::Kind::none, ""},
      {"account without namespace in a role binding is of the binding's namespace", ci, "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder")}), BindingMatch::Kind::direct, ""},
      {"an empty namespace is no namespace", ci, "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder", "")}), BindingMatch::Kind::direct, ""},
      {"account without namespace in another namespace's binding", std::string("prod"), "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder")}), BindingMatch::Kind::none, ""},
      {"account without namespace in a cluster binding binds nothing", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder")}), BindingMatch::Kind::none, ""},
      {"own namespace wins over the binding's", ci, "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder", "prod")}), BindingMatch::Kind::none, ""},
      {"account of another namespace in a cluster binding", cluster_wide, "ServiceAccount", "builder", ci,
       Json::array({subject("ServiceAccount", "builder", "prod")}), BindingMatch::Kind::none, ""},
      {"query without namespace matches only a subject without one", cluster_wide, "ServiceAccount", "builder",
       std::nullopt, Json::array({subject("Group", "system:authenticated"), subject("ServiceAccount", "builder")}),
       BindingMatch::Kind::direct, ""},
      {"query without namespace never through groups", cluster_wide, "ServiceAccount", "builder", std::nullopt,
       Json::array({subject("Group", "system:serviceaccounts")}), BindingMatch::Kind::none, ""},
      {"empty namespace: no account subject names it", cluster_wide, "ServiceAccount", "builder", std::string(),
       Json::array({subject("ServiceAccount", "builder", "")}), BindingMatch::Kind::none, ""},
      {"empty namespace: groups built from it", cluster_wide, "ServiceAccount", "builder", std::string(),
       Json::array({subject("Group", "system:serviceaccounts:")}), BindingMatch::Kind::via,
       "Group system:serviceaccounts:"},
      {"user is not matched through authenticated", cluster_wide, "User", "alice", std::nullopt,
       Json::array({subject("Group", "system:authenticated")}), BindingMatch::Kind::none, ""},
      {"user case-sensitive", cluster_wide, "User", "alice", std::nullopt, Json::array({subject("User", "Alice")}),
       BindingMatch::Kind::none, ""},
      {"user whatever its apiGroup", ci, "User", "alice", std::nullopt,
       Json::array({{{"kind", "User"}, {"name", "alice"}, {"apiGroup", "other"}}}), BindingMatch::Kind::direct, ""},
      {"lower-case kind is ordinary, namespaces ignored", ci, "serviceaccount", "builder", ci,
       Json::array({subject("serviceaccount", "builder", "prod")}), BindingMatch::Kind::direct, ""},
      {"empty subject list", ci, "User", "alice", std::nullopt, Json::array(), BindingMatch::Kind::none, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below. The expectations do not stop the loop, so one run
    // reports every failing row.
    SCOPED_TRACE(c.what);
    BindingMatch m = binding_match(c.subjects, c.binding_ns, c.kind, c.name, c.ns);
    EXPECT_EQ(m.kind, c.expected);
    EXPECT_EQ(m.via, c.via);
  }
}

// A null `labels` or `aggregation` leaves its key out, so the role looks like one that never had
// labels or an aggregation rule, not like one holding an explicit null.
Json cluster_role(const char* name, Json labels, Json rules, Json aggregation = nullptr) {
  Json r = {{"metadata", {{"name", name}}}, {"rules", std::move(rules)}};
  if (!labels.is_null()) r["metadata"]["labels"] = std::move(labels);
  if (!aggregation.is_null()) r["aggregationRule"] = std::move(aggregation);
  return r;
}

// The verb serves as a tag: group and resource are the same in every rule, so the verb alone tells
// which role a resolved rule came from. The inner one-element braces become JSON arrays, as a
// policy rule's lists need.
Json rule(const char* verb) {
  return {{"verbs", {verb}}, {"apiGroups", {""}}, {"resources", {"pods"}}};
}

// Reduces the resolved rules to their tags in order, duplicates kept. `at(0)` throws on a rule
// without verbs, so such a rule fails the test instead of reading past the end.
std::vector<std::string> first_verbs(const ResolvedRules& r) {
  std::vector<std::string> out;
  for (const auto& rule : r.rules) out.push_back(rule.verbs.at(0));
  return out;
}

TEST(ResolveRoleRules, RolesClusterRolesAndAggregation) {
  // Selects the roles labelled aggregate=true, which here are monitoring (rule A) and x (rule B).
  // Role y has the same key with another value and must stay out, so its C appears in no expected
  // list.
  const Json selector = {{"matchLabels", {{"aggregate", "true"}}}};
  const Json x = cluster_role("x", {{"aggregate", "true"}, {"team", "a"}}, Json::array({rule("B")}));
  const Json y = cluster_role("y", {{"aggregate", "false"}}, Json::array({rule("C")}));
  // Carries the label that its own selector asks for. Without the skip of the role itself, its
  // rule would come out twice, as A, A, B.
  const Json self_selecting = cluster_role("monitoring", {{"aggregate", "true"}}, Json::array({rule("A")}),
                                           {{"clusterRoleSelectors", Json::array({selector})}});
  const Json twice =
      cluster_role("twice", nullptr, Json::array({rule("A")}),
                   {{"clusterRoleSelectors", Json::array({selector, {{"matchLabels", {{"team", "a"}}}}})}});
  const Json nested = cluster_role("outer", nullptr, Json::array(),
                                   {{"clusterRoleSelectors", Json::array({{{"matchLabels", {{"outer", "yes"}}}}})}});
  // "inner" is itself aggregated: only its own rules count.
  const Json inner = cluster_role("inner", {{"outer", "yes"}}, Json::array({rule("I")}),
                                  {{"clusterRoleSelectors", Json::array({selector})}});
  // The expression names a label key that several roles carry, so a selector treated as empty or
  // as matching on the key would add rules here. The expected result is no rules and no error.
  const Json expressions = cluster_role(
      "expr", nullptr, Json::array(),
      {{"clusterRoleSelectors", Json::array({{{"matchExpressions", Json::array({{{"key", "aggregate"}}})}}})}});
  // Rules from selected roles follow the order of this list, so moving an entry can change the
  // expected verbs. For example, monitoring stands before x, which is why its A precedes B.
  const std::vector<Json> cluster_roles = {self_selecting, x, y, twice, nested, inner, expressions};
  // The role reader exists in prod alone, so the same reference succeeds from a prod binding and
  // fails from a ci one. The role norules has no `rules` key, which must resolve to an empty list
  // and not to an error.
  const std::vector<Json> roles = {
      {{"metadata", {{"name", "reader"}, {"namespace", "prod"}}}, {"rules", Json::array({rule("R")})}},
      {{"metadata", {{"name", "norules"}, {"namespace", "ci"}}}}};
  struct Case {
    const char* what;
    RoleRefDto ref;
    std::optional<std::string> ns;
    std::vector<std::string> verbs;
    std::optional<std::string> error;
  };
  // An empty verb list means two things, told apart by the error column: with an error the role
  // could not be resolved, without one it was found and grants nothing. A Role reference from a
  // cluster binding gets an error of its own, because there is no namespace to look in.
  const std::vector<Case> cases = {
      {"own rules, then the selected role's, itself skipped",
       {"", "ClusterRole", "monitoring"},
       std::nullopt,
       {"A", "B"},
       std::nullopt},
      // the first selector also picks monitoring (its label matches), the second x once more
      {"two selectors selecting one role add it twice",
       {"", "ClusterRole", "twice"},
       std::nullopt,
       {"A", "A", "B", "B"},
       std::nullopt},
      {"one level deep", {"", "ClusterRole", "outer"}, std::nullopt, {"I"}, std::nullopt},
      {"matchExpressions selects nothing", {"", "ClusterRole", "expr"}, std::nullopt, {}, std::nullopt},
      {"missing cluster role", {"", "ClusterRole", "gone"}, std::nullopt, {}, "ClusterRole gone not found"},
      {"role of another namespace", {"", "Role", "reader"}, "ci", {}, "Role ci/reader not found"},
      {"role found in its namespace", {"", "Role", "reader"}, "prod", {"R"}, std::nullopt},
      {"role without rules", {"", "Role", "norules"}, "ci", {}, std::nullopt},
      {"role from a cluster binding",
       {"", "Role", "reader"},
       std::nullopt,
       {},
       "RoleBinding without namespace cannot reference a Role"},
      {"unknown kind", {"", "Group", "x"}, "ci", {}, "Unknown role kind 'Group'"},
      {"kind in lower case", {"", "role", "reader"}, "prod", {}, "Unknown role kind 'role'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResolvedRules r = resolve_role_rules(c.ref, c.ns, roles, cluster_roles);
    EXPECT_EQ(first_verbs(r), c.verbs);
    EXPECT_EQ(r.error, c.error);
  }
}

// Lists missing from the input are still written, as empty arrays, so a reader of the output finds
// all five keys. The dump also fixes the key order, which ordered_json keeps as inserted.
TEST(FlattenPolicyRule, AbsentListsBecomeEmptyAndTheKeyIsRenamed) {
  const PolicyRuleDto dto = flatten_policy_rule({{"verbs", {"get"}}, {"nonResourceURLs", {"/healthz"}}});
  EXPECT_EQ(to_json(dto).dump(),
            R"({"verbs":["get"],"apiGroups":[],"resources":[],"resourceNames":[],"nonResourceUrls":["/healthz"]})");
}

TEST(AggregatePermissions, BindingsRulesAndSources) {
  const Json view = cluster_role("view", nullptr, Json::array({rule("get"), rule("list")}));
  // The first binding reaches the account through a group, the second has no `subjects` key and
  // must drop out, and the third lacks a namespace of its own but still matches, because its
  // subject states ci.
  const std::vector<Json> role_bindings = {
      {{"metadata", {{"name", "ci-view"}, {"namespace", "ci"}}},
       {"roleRef", {{"kind", "ClusterRole"}, {"name", "view"}, {"apiGroup", "rbac.authorization.k8s.io"}}},
       {"subjects", Json::array({subject("Group", "system:serviceaccounts")})}},
      {{"metadata", {{"name", "no-subjects"}, {"namespace", "ci"}}},
       {"roleRef", {{"kind", "ClusterRole"}, {"name", "view"}}}},
      {{"metadata", {{"name", "no-namespace"}}},
       {"roleRef", {{"kind", "Role"}, {"name", "reader"}}},
       {"subjects", Json::array({subject("ServiceAccount", "builder", "ci")})}},
  };
  // Both name the account directly. The second refers to a role that is not listed, and must still
  // be reported, with an error in place of its rules.
  const std::vector<Json> cluster_role_bindings = {
      {{"metadata", {{"name", "direct"}}},
       {"roleRef", {{"kind", "ClusterRole"}, {"name", "view"}}},
       {"subjects", Json::array({subject("ServiceAccount", "builder", "ci")})}},
      {{"metadata", {{"name", "missing"}}},
       {"roleRef", {{"kind", "ClusterRole"}, {"name", "gone"}}},
       {"subjects", Json::array({subject("ServiceAccount", "builder", "ci")})}},
  };
  SubjectPermissions p = aggregate_permissions("ServiceAccount", "builder", std::string("ci"), role_bindings,
                                               cluster_role_bindings, {}, {view});
  const auto j = to_json(p);
  // Five bindings go in and no-subjects drops out. Role bindings come first, so indexes 0 and 1
  // are ci-view and no-namespace, and 2 and 3 are direct and missing. This is an ASSERT because
  // the lines below index into the array.
  ASSERT_EQ(j["bindings"].size(), 4U);
  EXPECT_EQ(
      j["bindings"][0].dump(),
      R"({"kind":"RoleBinding","name":"ci-view","namespace":"ci","roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"},)"
      R"("roleRules":[{"verbs":["get"],"apiGroups":[""],"resources":["pods"],"resourceNames":[],"nonResourceUrls":[]},)"
      R"({"verbs":["list"],"apiGroups":[""],"resources":["pods"],"resourceNames":[],"nonResourceUrls":[]}],"via":"Group system:serviceaccounts"})");
  // A RoleBinding without a namespace is reported with an empty one, not with none. Its Role is
  // therefore looked up in namespace "", giving "Role /reader not found" and not the error meant
  // for cluster bindings.
  EXPECT_EQ(j["bindings"][1]["namespace"], "");
  EXPECT_EQ(j["bindings"][1]["resolutionError"], "Role /reader not found");
  // Absent optionals leave their key out. `contains` is needed to check this, as `j` is const and
  // nlohmann's const `operator[]` requires the key to exist.
  EXPECT_FALSE(j["bindings"][2].contains("namespace"));
  EXPECT_FALSE(j["bindings"][2].contains("via"));
  EXPECT_EQ(j["bindings"][3]["resolutionError"], "ClusterRole gone not found");
  EXPECT_EQ(j["bindings"][3]["roleRules"].size(), 0U);
  // Two rules from each binding that resolved; the same rule twice with different sources.
  ASSERT_EQ(j["rules"].size(), 4U);
  EXPECT_EQ(
      j["rules"][0]["source"].dump(),
      R"({"bindingKind":"RoleBinding","bindingName":"ci-view","bindingNamespace":"ci","roleKind":"ClusterRole","roleName":"view"})");
  // Indexes 0 and 1 are the get and list rules from ci-view, so index 2 is the first rule from
  // direct. As its binding is cluster-wide, the source has no bindingNamespace.
  EXPECT_EQ(
      j["rules"][2]["source"].dump(),
      R"({"bindingKind":"ClusterRoleBinding","bindingName":"direct","roleKind":"ClusterRole","roleName":"view"})");
  EXPECT_EQ(j["truncated"], false);
  EXPECT_FALSE(j.contains("stopReason"));

  // A kind that no subject uses is no error: it gives empty lists, and the stop reason is left
  // out.
  EXPECT_EQ(
      to_json(aggregate_permissions("Robot", "r2", std::nullopt, role_bindings, cluster_role_bindings, {}, {view}))
          .dump(),
      R"({"bindings":[],"rules":[],"truncated":false})");
}

// Follows the namespace rule from matching through to the resolved rules, with the same bare
// subject in both a RoleBinding and a ClusterRoleBinding.
TEST(AggregatePermissions, AnAccountSubjectWithoutNamespaceIsOfItsRoleBinding) {
  const Json deployer = {{"metadata", {{"name", "deployer"}, {"namespace", "apps"}}},
                         {"rules", Json::array({rule("create"), rule("patch")})}};
  const std::vector<Json> role_bindings = {
      {{"metadata", {{"name", "deployer-binding"}, {"namespace", "apps"}}},
       {"roleRef", {{"kind", "Role"}, {"name", "deployer"}}},
       {"subjects", Json::array({subject("ServiceAccount", "worker-sa")})}},
  };
  const std::vector<Json> cluster_role_bindings = {
      {{"metadata", {{"name", "no-account"}}},
       {"roleRef", {{"kind", "ClusterRole"}, {"name", "view"}}},
       {"subjects", Json::array({subject("ServiceAccount", "worker-sa")})}},
  };
  // The cluster role exists, so if no-account matched by mistake, there would be a second binding
  // and a third rule below.
  const Json view = cluster_role("view", nullptr, Json::array({rule("get")}));
  const SubjectPermissions worker = aggregate_permissions("ServiceAccount", "worker-sa", std::string("apps"),
                                                          role_bindings, cluster_role_bindings, {deployer}, {view});
  ASSERT_EQ(worker.bindings.size(), 1U);
  EXPECT_EQ(worker.bindings[0].name, "deployer-binding");
  EXPECT_FALSE(worker.bindings[0].via);
  ASSERT_EQ(worker.rules.size(), 2U);
  EXPECT_EQ(worker.rules[1].rule.verbs, std::vector<std::string>{"patch"});
  // The same account name in ci gets nothing, as the bare subject in the apps binding means
  // apps/worker-sa.
  EXPECT_TRUE(aggregate_permissions("ServiceAccount", "worker-sa", std::string("ci"), role_bindings,
                                    cluster_role_bindings, {deployer}, {view})
                  .bindings.empty());
}

// Covers an empty subject list and a missing `subjects` key along with the normal bindings. The
// name alice is seen twice as a user and once as a group, so it appears once in each list. Sorting
// is by bytes: the empty name comes first, and "Zed" precedes "alice" because upper-case letters
// have lower codes.
TEST(CollectDiscoveredSubjects, OrderedDistinctExactKinds) {
  const std::vector<Json> role_bindings = {
      {{"subjects", Json::array({subject("User", "alice"), subject("User", "Zed"), subject("user", "lower"),
                                 subject("ServiceAccount", "sa", "ns")})}},
      {{"subjects", Json::array()}},
      {{"metadata", {{"name", "none"}}}},
  };
  const std::vector<Json> cluster_role_bindings = {
      {{"subjects", Json::array({subject("Group", "alice"), subject("User", "alice"), subject("User", ""),
                                 subject("group", "lower")})}},
  };
  EXPECT_EQ(to_json(collect_discovered_subjects(role_bindings, cluster_role_bindings)).dump(),
            R"({"users":["","Zed","alice"],"groups":["alice"],"truncated":false,"limit":2000})");
}

TEST(BuildMatrixSarSpec, SubjectsAndResourceAttributes) {
  // The two resources differ in the fifth value, true for pods and false for nodes. With target
  // "ci", the spec for pods carries a namespace and the one for nodes leaves it out.
  const ApiResourceSummary pods{"", "v1", "Pod", "pods", true, {"get"}};
  const ApiResourceSummary nodes{"", "v1", "Node", "nodes", false, {"get"}};
  struct Case {
    const char* what;
    std::string kind;
    std::optional<std::string> subject_ns;
    const ApiResourceSummary* resource;
    std::optional<std::string> target;
    std::string expected;  // the spec, or the error text
  };
  // An absent target leaves the namespace key out, while an empty one is sent as "". A service
  // account is sent as its full user name plus its three groups, so it cannot be built without a
  // namespace. Unlike in binding_match, a lower-case kind is refused here.
  const std::vector<Case> cases = {
      {"user", "User", std::nullopt, &pods, "ci",
       R"({"resourceAttributes":{"group":"","namespace":"ci","resource":"pods","verb":"get"},"user":"builder"})"},
      {"group", "Group", std::nullopt, &pods, std::nullopt,
       R"({"groups":["builder"],"resourceAttributes":{"group":"","resource":"pods","verb":"get"}})"},
      {"service account", "ServiceAccount", "ci", &nodes, "ci",
       R"({"groups":["system:serviceaccounts","system:serviceaccounts:ci","system:authenticated"],)"
       R"("resourceAttributes":{"group":"","resource":"nodes","verb":"get"},"user":"system:serviceaccount:ci:builder"})"},
      {"empty target namespace is sent", "User", std::nullopt, &pods, "",
       R"({"resourceAttributes":{"group":"","namespace":"","resource":"pods","verb":"get"},"user":"builder"})"},
      {"service account needs a namespace", "ServiceAccount", std::nullopt, &pods, std::nullopt,
       "subjectNamespace is required for ServiceAccount"},
      {"other kinds", "user", std::nullopt, &pods, std::nullopt, "Unsupported subjectKind 'user'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = build_matrix_sar_spec(c.kind, "builder", c.subject_ns, *c.resource, "get", c.target);
    // One column serves both outcomes: the error text is read when there is no spec, so an
    // unexpected failure shows its message in the comparison.
    EXPECT_EQ(spec ? spec->dump() : spec.error().message(), c.expected);
  }
}

TEST(AddStopReason, DistinctWholePartsInFirstSeenOrder) {
  struct Case {
    std::optional<std::string> before;
    const char* add;
    std::optional<std::string> after;
  };
  // Parts are separated by "; " and compared whole. In the last row, the existing part merely
  // begins with the added text, so the new one is still appended; a plain substring search would
  // wrongly drop it.
  const std::vector<Case> cases = {
      {std::nullopt, "cancelled", "cancelled"},
      {"item budget reached", "request budget reached", "item budget reached; request budget reached"},
      {"request budget reached; cancelled", "cancelled", "request budget reached; cancelled"},
      {"request budget reached; cancelled", "request budget reached", "request budget reached; cancelled"},
      {"time budget reached extra", "time budget reached", "time budget reached extra; time budget reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.add);
    // The function changes its argument in place and the table is const, so each row works on a
    // copy.
    auto s = c.before;
    add_stop_reason(s, c.add);
    EXPECT_EQ(s, c.after);
  }
}

}  // namespace
}  // namespace quelmar::rbac
