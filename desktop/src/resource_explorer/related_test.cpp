/*
 * Checks the pure helpers of the related-object lookup on literal JSON and kinds, with no cluster
 * or client. The cases fix how owner references are split and placed in a namespace, which child
 * kind a workload leads to, how selectors are written, and how a binding turns into its role and
 * subject groups.
 */
#include "resource_explorer/related.hpp"

#include <gtest/gtest.h>

namespace quelmar::resource_explorer {
namespace {

using Json = nlohmann::json;

TEST(RelatedHelpers, ApiVersionsOwnerNamespacesAndChildKinds) {
  EXPECT_EQ(split_api_version("apps/v1"), (std::pair<std::string, std::string>{"apps", "v1"}));
  // Just the first slash separates; the rest stays in the version.
  EXPECT_EQ(split_api_version("a/b/c"), (std::pair<std::string, std::string>{"a", "b/c"}));
  EXPECT_EQ(split_api_version("v1"), (std::pair<std::string, std::string>{"", "v1"}));
  EXPECT_EQ(split_api_version(""), (std::pair<std::string, std::string>{"", ""}));

  const std::vector<ExplorerKind> kinds = {
      {"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", false, ""},
      {"apps", "v1", "ReplicaSet", "replicasets", true, ""}};
  EXPECT_EQ(owner_namespace(kinds, "rbac.authorization.k8s.io", "ClusterRole", "team"), std::nullopt);
  EXPECT_EQ(owner_namespace(kinds, "apps", "ReplicaSet", "team"), "team");
  // A kind outside the catalogue keeps the namespace it was given.
  EXPECT_EQ(owner_namespace(kinds, "example.com", "Unknown", "team"), "team");

  struct Case {
    std::string group, kind, child;
  };
  // An empty child stands for no child kinds. "deployment" shows that case matters, and a Service
  // has none here because its Pods are found by selector.
  for (const auto& c : std::vector<Case>{{"apps", "Deployment", "ReplicaSet"},
                                         {"apps", "StatefulSet", "Pod"},
                                         {"batch", "CronJob", "Job"},
                                         {"batch", "Job", "Pod"},
                                         {"", "ReplicationController", "Pod"},
                                         {"apps", "deployment", ""},
                                         {"", "Service", ""}}) {
    SCOPED_TRACE(c.group + "/" + c.kind);
    const auto children = child_kinds_for(c.group, c.kind);
    if (c.child.empty()) {
      EXPECT_TRUE(children.empty());
    } else {
      // ASSERT leaves the test on a wrong size, since children[0] below would otherwise read out
      // of bounds.
      ASSERT_EQ(children.size(), 1U);
      EXPECT_EQ(children[0].kind, c.child);
      EXPECT_EQ(children[0].version, "v1");
    }
  }
}

TEST(RelatedHelpers, SelectorsAndEscapedFieldValues) {
  EXPECT_EQ(selector_from_map(Json{{"tier", "web"}, {"app", "shop"}}), "app=shop,tier=web");
  // The number 2 is written as its JSON text, without quotes.
  EXPECT_EQ(selector_from_map(Json{{"b", 2}, {"a", "1"}}), "a=1,b=2");
  EXPECT_EQ(selector_from_map(Json::object()), std::nullopt);
  EXPECT_EQ(escape_field_selector_value("plain-name"), "plain-name");
  // The comma, the equals sign and the backslash each gain a backslash, so seven characters become
  // ten.
  EXPECT_EQ(escape_field_selector_value(R"(a,b=c\d)"), R"(a\,b\=c\\d)");
}

TEST(RelatedHelpers, BindingGroupsRoleAndSubjects) {
  // Five subjects go in and three come out: the Group has no name, and the last one's kind is a
  // number.
  const Json binding = Json::parse(R"({"roleRef":{"kind":"Role","name":"reader"},"subjects":[
      {"kind":"ServiceAccount","name":"builder"},
      {"kind":"ServiceAccount","name":"other","namespace":"ops"},
      {"kind":"User","name":"alice","apiGroup":"rbac.authorization.k8s.io"},
      {"kind":"Group"},
      {"kind":7,"name":"x"}]})");
  const auto in_team = binding_related_groups(binding, "team");
  ASSERT_EQ(in_team.size(), 2U);
  EXPECT_EQ(in_team[0].title, "Grants role");
  EXPECT_EQ(in_team[0].items, (std::vector<RelatedResource>{rbac_related("Role", "roles", "reader", "team")}));
  EXPECT_EQ(in_team[1].title, "Subjects");
  EXPECT_EQ(in_team[1].items,
            (std::vector<RelatedResource>{{"", "v1", "ServiceAccount", "serviceaccounts", "builder", "team"},
                                          {"", "v1", "ServiceAccount", "serviceaccounts", "other", "ops"},
                                          {"", "v1", "User", std::nullopt, "alice", std::nullopt}}));
  const auto cluster_wide = binding_related_groups(binding, std::nullopt);
  // "builder" has no namespace of its own, and here the binding has none to lend.
  EXPECT_EQ(cluster_wide[1].items[0].namespace_, std::nullopt);

  // An unknown role kind and a missing subjects list both leave their group in place but empty.
  const auto odd = binding_related_groups(Json::parse(R"({"roleRef":{"kind":"Other","name":"x"}})"), "team");
  EXPECT_TRUE(odd[0].items.empty());
  EXPECT_EQ(odd[0].empty, "This binding names no role.");
  EXPECT_TRUE(odd[1].items.empty());

  const Json cluster_binding = Json::parse(R"({"roleRef":{"kind":"ClusterRole","name":"view"}})");
  EXPECT_TRUE(binding_references_role(cluster_binding, "ClusterRole", "view"));
  EXPECT_FALSE(binding_references_role(cluster_binding, "Role", "view"));
  // The binding's "team" is not passed on to a ClusterRole.
  EXPECT_EQ(binding_related_groups(cluster_binding, "team")[0].items[0].namespace_, std::nullopt);
}

}  // namespace
}  // namespace quelmar::resource_explorer
