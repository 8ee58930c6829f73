/*
 * Pins the explorer's behaviour through its public functions: how kinds are grouped and ordered,
 * how request input is checked and becomes a request target, how list answers become pages, and
 * how log streams are registered and cancelled. Many tests walk a table of cases under
 * SCOPED_TRACE, so a failure names the case behind it. Pages come from fixture files or from
 * literals in the tests. The readers and writers that work on text are held to the results of the
 * forms that work on a JSON tree, so a change to one side must be matched in the other.
 */
#include "resource_explorer/resource_explorer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "kubernetes/kubernetes.hpp"
#include "net/percent.hpp"
#include "runtime/runtime.hpp"
#include "testing/command_harness.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::resource_explorer {
namespace {

using Json = nlohmann::json;

// A fixture that is not valid JSON makes Json::parse throw, so it shows up as an exception in the
// test and not as a failed expectation.
Json testdata(const std::string& name) {
  return Json::parse(test_support::read_file(std::string(QUELMAR_EXPLORER_TESTDATA) + "/" + name));
}

// The category is computed from k's own members because the parameters have already been moved
// from. It comes from category_for, so the ordering tests sort by the real mapping and not by a
// category typed in by hand.
ExplorerKind kind(std::string group, std::string name) {
  ExplorerKind k{std::move(group), "v1", std::move(name), "things", true, ""};
  k.category = std::string(category_for(k.group, k.kind));
  return k;
}

// ---- kinds -------------------------------------------------------------------------------

TEST(Kinds, CategoriesFollowGroupThenKindExactly) {
  struct Case {
    const char* group;
    const char* kind;
    const char* category;
  };
  // The pairs probe both halves of the lookup. The group "apps" accepts whatever kind it is given,
  // while "autoscaling" and "coordination.k8s.io" accept only kinds they know. Matching is
  // case-sensitive, so "Apps" falls through to Custom Resources. An Event is Cluster in the core
  // group but not in "events.k8s.io".
  const std::vector<Case> cases = {
      {"", "Pod", "Workloads"},
      {"", "ReplicationController", "Workloads"},
      {"", "Namespace", "Cluster"},
      {"", "Event", "Cluster"},
      {"", "Secret", "Config"},
      {"", "Endpoints", "Network"},
      {"", "PersistentVolumeClaim", "Storage"},
      {"", "ServiceAccount", "Access Control"},
      {"apps", "Anything", "Workloads"},
      {"Apps", "Deployment", "Custom Resources"},
      {"autoscaling", "HorizontalPodAutoscaler", "Workloads"},
      {"autoscaling", "VerticalPodAutoscaler", "Custom Resources"},
      {"coordination.k8s.io", "Lease", "Config"},
      {"coordination.k8s.io", "LeaseCandidate", "Custom Resources"},
      {"gateway.networking.k8s.io", "HTTPRoute", "Network"},
      {"flowcontrol.apiserver.k8s.io", "FlowSchema", "Cluster"},
      {"events.k8s.io", "Event", "Custom Resources"},
      {"example.com", "Widget", "Custom Resources"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.kind);
    EXPECT_EQ(category_for(c.group, c.kind), c.category);
  }
  // Ranks give the display order, starting at 0. A name that is no known category, here one in the
  // wrong case, gets 7 and so sorts after Custom Resources at 6.
  EXPECT_EQ(category_rank("Workloads"), 0U);
  EXPECT_EQ(category_rank("Cluster"), 5U);
  EXPECT_EQ(category_rank("Custom Resources"), 6U);
  EXPECT_EQ(category_rank("workloads"), 7U);
}

TEST(Kinds, FinalizeDropsTheSecondEventAndOrdersByRankKindGroup) {
  // Eleven kinds go in and ten come out, because the Event of "events.k8s.io" is dropped in favour
  // of the core one. Within a rank the kind name decides before the group does, which puts
  // Deployment of "apps" ahead of Pod of the core group.
  auto done = finalize_kinds({kind("", "Service"), kind("b.example", "Widget"), kind("events.k8s.io", "Event"),
                              kind("", "Pod"), kind("networking.k8s.io", "NetworkPolicy"), kind("a.example", "Widget"),
                              kind("", "Event"), kind("apps", "Deployment"), kind("discovery.k8s.io", "EndpointSlice"),
                              kind("", "Endpoints"), kind("networking.k8s.io", "Ingress")});
  std::vector<std::string> order;
  for (const auto& k : done.items) order.push_back(k.group + "/" + k.kind);
  // EndpointSlice comes before Endpoints because names compare by byte: after the shared
  // "Endpoint", 'S' (0x53) is lower than 's' (0x73). A comparison that ignored case would swap the
  // two. The Widgets have the same rank and kind, so their groups settle the order.
  EXPECT_EQ(order, (std::vector<std::string>{"apps/Deployment", "/Pod", "discovery.k8s.io/EndpointSlice", "/Endpoints",
                                             "networking.k8s.io/Ingress", "networking.k8s.io/NetworkPolicy", "/Service",
                                             "/Event", "a.example/Widget", "b.example/Widget"}));
  EXPECT_FALSE(done.truncated);
}

TEST(Kinds, TheCatalogueIsCappedAtFiveHundred) {
  for (std::size_t n : {500U, 501U}) {
    SCOPED_TRACE(n);
    std::vector<ExplorerKind> many;
    // Adding 1000 keeps the numbers at four digits, so text order equals numeric order. With 501
    // kinds the names run from Kind1000 to Kind1500.
    for (std::size_t i = 0; i < n; ++i) many.push_back(kind("example.com", "Kind" + std::to_string(1000 + i)));
    auto done = finalize_kinds(std::move(many));
    EXPECT_EQ(done.items.size(), 500U);
    // Exactly 500 kinds is a full catalogue, not a truncated one. With 501 the last name,
    // Kind1500, is cut, so both rounds end at Kind1499.
    EXPECT_EQ(done.truncated, n > 500);
    EXPECT_EQ(done.items.back().kind, "Kind1499");
  }
}

TEST(Kinds, KindReferencesAreCheckedFieldByField) {
  struct Case {
    ExplorerKindRef ref;
    bool valid;
  };
  // An empty group is valid and means the core API, but version, kind and plural must not be
  // empty. The group may have 253 characters and no more. The plural may hold dots, yet no slash
  // or question mark, because it becomes a segment of the request path, where "pods/../secrets" or
  // "pods?watch=true" would change what is asked for.
  const std::vector<Case> cases = {
      {{"", "v1", "Pod", "pods"}, true},
      {{"apps", "v1", "Deployment", "deployments"}, true},
      {{"example.com", "v1beta1", "Widget2", "widgets.v2"}, true},
      {{std::string(253, 'g'), "v1", "Pod", "pods"}, true},
      {{"", "V1", "Pod", "pods"}, false},
      {{"", "v1", "My-Kind", "pods"}, false},
      {{"", "v1", "Pod", "my_pods"}, false},
      {{std::string(254, 'g'), "v1", "Pod", "pods"}, false},
      {{"", "v1", std::string(129, 'K'), "pods"}, false},
      {{"", "v1", "Pod", ""}, false},
      {{"", "", "Pod", "pods"}, false},
      {{"", "v1", "Pod", "pods/../secrets"}, false},
      {{"", "v1", "Pod", "pods?watch=true"}, false},
      {{"Apps", "v1", "Deployment", "deployments"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.group + "|" + c.ref.version + "|" + c.ref.kind + "|" + c.ref.plural);
    auto checked = validate_kind_ref(c.ref);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid) {
      // The message is the same whichever field was refused, so callers cannot tell from it which
      // part was wrong.
      EXPECT_EQ(checked.error().message(), "Invalid resource kind");
    }
  }
  // With an empty group the API version is the bare version; otherwise group and version are
  // joined by a slash. builtin_kind takes no version and fills in "v1".
  EXPECT_EQ(api_resource({"", "v1", "Pod", "pods"}).api_version, "v1");
  EXPECT_EQ(api_resource({"apps", "v1", "Deployment", "deployments"}).api_version, "apps/v1");
  auto job = builtin_kind("batch", "Job", "jobs");
  EXPECT_EQ(job.version, "v1");
  EXPECT_EQ(job.plural, "jobs");
}

TEST(Kinds, ReferencesDecodeFromObjectsAndArraysAndTheRequestNeedsAKind) {
  // Unknown keys such as "extra" are ignored, and a null namespace reads as an absent one.
  auto from_object = json::decode_text<ExplorerListRequest>(
      R"({"kind":{"group":"apps","version":"v1","kind":"Deployment","plural":"deployments","extra":1},"pageSize":5,"namespace":null})");
  ASSERT_TRUE(from_object) << from_object.error().message;
  EXPECT_EQ(from_object->kind.plural, "deployments");
  EXPECT_EQ(from_object->page_size, 5U);
  EXPECT_FALSE(from_object->namespace_);
  // The array form goes by position: the kind first, then the namespace, with the field selector
  // in fourth place. A null leaves its place unset, and places missing at the end, such as the
  // page size, are unset too. Reordering the fields of the request would therefore change what
  // such an array means.
  auto from_array = json::decode_text<ExplorerListRequest>(R"([["","v1","Pod","pods"],"default",null,"a=b"])");
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(from_array->namespace_, "default");
  EXPECT_EQ(from_array->field_selector, "a=b");
  EXPECT_FALSE(from_array->page_size);
  // Three refusals: a request without a kind, a kind array with only three of its four parts, and
  // a negative page size, which does not fit the unsigned field.
  EXPECT_FALSE(json::decode_text<ExplorerListRequest>(R"({"namespace":"default"})"));
  EXPECT_FALSE(json::decode_text<ExplorerListRequest>(R"({"kind":["","v1","Pod"]})"));
  EXPECT_FALSE(json::decode_text<ExplorerListRequest>(R"({"kind":["","v1","Pod","pods"],"pageSize":-1})"));
}

// ---- request checks and the request ------------------------------------------------------

TEST(TablePages, NamespacesAndTokensAreChecked) {
  struct Case {
    std::string text;
    bool namespace_ok;
    bool token_ok;
  };
  // Each text goes through both checks, which differ on purpose. A namespace is limited to 63
  // characters of a small set, and "-leading" passes because the position of a hyphen is not
  // checked. A token may hold nearly anything up to 8192 bytes, even nothing at all, but no
  // control characters. Note that "tab\there" is a tab followed by "here".
  const std::vector<Case> cases = {
      {"kube-system", true, true},
      {"-leading", true, true},
      {std::string(63, 'a'), true, true},
      {std::string(64, 'a'), false, true},
      {"Kube", false, true},
      {"a_b", false, true},
      {"", false, true},
      {"a b", false, true},
      {"a/b", false, true},
      {"tab\there", false, false},
      {"line\nbreak", false, false},
      {"del\x7f", false, false},
      {"c1\xc2\x85", false, false},     // U+0085
      {"nbsp\xc2\xa0ok", false, true},  // U+00A0 is no control character
      {std::string(8192, 'x'), false, true},
      {std::string(8193, 'x'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto ns = validate_namespace(c.text);
    EXPECT_EQ(ns.has_value(), c.namespace_ok);
    if (!ns) {
      EXPECT_EQ(ns.error().message(), "Invalid namespace");
    }
    auto token = validate_continue_token(c.text);
    EXPECT_EQ(token.has_value(), c.token_ok);
    if (!token) {
      EXPECT_EQ(token.error().message(), "Invalid page token");
    }
  }
  // No token at all is valid too: it is how the first page is asked for.
  EXPECT_TRUE(validate_continue_token(std::nullopt));
}

TEST(TablePages, PageSizesAreClampedAndEmptyTextsAreNotSent) {
  struct Case {
    std::optional<std::uint32_t> given;
    std::uint32_t sent;
  };
  // A missing size becomes the default of 100, while a given one is moved into the range 10 to
  // 500. So 0 and 5 both become 10, and 501 and 10000 both become 500; a 0 is not taken to mean
  // the default.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, 100}, {0, 10}, {5, 10}, {10, 10}, {250, 250}, {500, 500}, {501, 500}, {10000, 500}}) {
    // 999999 only labels the case without a size in the trace; it is never passed to page_limit.
    SCOPED_TRACE(c.given.value_or(999999));
    EXPECT_EQ(page_limit(c.given), c.sent);
  }
  ExplorerListRequest request;
  request.label_selector = "";
  request.field_selector = "";
  request.continue_token = "";
  // list_params turns empty texts into absent ones. The targets in the next test show that an
  // absent parameter leaves no key in the query, so an empty selector adds nothing to the request.
  auto params = list_params(request);
  EXPECT_FALSE(params.label_selector);
  EXPECT_FALSE(params.field_selector);
  EXPECT_FALSE(params.continue_token);
}

TEST(TablePages, TheRequestAsksForATableWithEncodedParameters) {
  struct Case {
    ApiResource resource;
    std::optional<std::string> ns;
    ListParams params;
    std::string target;
  };
  // The targets fix the order of the parameters: labelSelector, fieldSelector, limit, continue,
  // includeObject. The core group lives under /api/v1 and other groups under /apis/group/version,
  // and without a namespace the "namespaces" segment is left out. Values are percent-encoded, with
  // a space as %20 and a plus as %2B, so neither can be mistaken for the other when decoded.
  const std::vector<Case> cases = {
      {api_resource({"apps", "v1", "Deployment", "deployments"}),
       "default",
       {100, {}, {}, {}},
       "/apis/apps/v1/namespaces/default/deployments?limit=100&includeObject=Metadata"},
      {api_resource({"apps", "v1", "Deployment", "deployments"}),
       "default",
       {100, "app=web", {}, {}},
       "/apis/apps/v1/namespaces/default/deployments?labelSelector=app%3Dweb&limit=100&includeObject=Metadata"},
      {api_resource({"", "v1", "Node", "nodes"}),
       std::nullopt,
       {500, {}, "spec.unschedulable=false", "abc=="},
       "/api/v1/nodes?fieldSelector=spec.unschedulable%3Dfalse&limit=500&continue=abc%3D%3D&includeObject=Metadata"},
      // A selector that tries to add parameters stays one value.
      {api_resource({"", "v1", "Pod", "pods"}),
       "team-a",
       {10, "app=web&watch=true", {}, "t&limit=1 +/"},
       "/api/v1/namespaces/team-a/pods?labelSelector=app%3Dweb%26watch%3Dtrue&limit=10&continue=t%26limit%3D1%20%2B%2F"
       "&includeObject=Metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto request = table_request(c.resource, c.ns, c.params);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, c.target);
    // The header prefers a Table but also accepts plain JSON. A server may therefore answer with
    // an ordinary list, which is why parse_list_page has to handle both shapes.
    EXPECT_EQ(request->accept, "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
    EXPECT_EQ(request->accept.size(), 61U);
  }
  auto hostile = table_request(api_resource({"", "v1", "Pod", "pods"}), std::nullopt,
                               {10, "app=web&watch=true", std::nullopt, std::nullopt});
  ASSERT_TRUE(hostile);
  // Decoding the query again checks the encoding from the other side. Exactly three pairs are
  // expected: labelSelector, limit and includeObject. Had the "&" inside the selector been left as
  // it was, "watch=true" would appear as a fourth.
  auto query = net::parse_query(hostile->target.substr(hostile->target.find('?') + 1));
  ASSERT_EQ(query.size(), 3U);
  EXPECT_EQ(query[0], (std::pair<std::string, std::string>{"labelSelector", "app=web&watch=true"}));
}

// ---- pages -------------------------------------------------------------------------------

TEST(TablePages, APodTableGivesColumnsRowsTokenAndCount) {
  auto page = parse_list_page(testdata("pods_table.json"));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->columns.size(), 9U);
  EXPECT_EQ(page->columns[0], (ExplorerColumn{"Name", "string", "name", "Name must be unique within a namespace.", 0}));
  EXPECT_EQ(page->columns[8].priority, 1);
  EXPECT_EQ(page->continue_token, "eyJ2IjoibWV0YS5rOHMuaW8vdjEiLCJydiI6NDgyMTMsInN0YXJ0Ijoid2ViLTJcdTAwMDAifQ");
  EXPECT_EQ(page->remaining_item_count, 3);
  ASSERT_EQ(page->rows.size(), 2U);

  const auto json = to_json(*page);
  // Comparing dumped text and not trees also fixes the order of the keys. An object that sorts its
  // keys would begin with "cells", so to_json has to keep the order in which it writes them,
  // starting with "uid".
  EXPECT_EQ(
      json::dump_compact(json["rows"][0]),
      R"({"uid":"0b1c2d3e-0000-4000-8000-000000000001","name":"web-7d4b9c8f6-abcde","namespace":"default",)"
      R"("cells":["web-7d4b9c8f6-abcde","1/1","Running","0","3d2h","10.244.0.12","kind-control-plane","<none>","<none>"],)"
      R"("labels":{"app":"web","pod-template-hash":"7d4b9c8f6"},)"
      R"("ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-7d4b9c8f6","uid":"0b1c2d3e-0000-4000-8000-0000000000aa","controller":true}],)"
      R"("creationTimestamp":"2026-03-01T10:00:00Z"})");
  // Cells of every JSON type, and a label whose value is a number.
  EXPECT_EQ(page->rows[1].cells,
            (std::vector<std::string>{"debug", "", "Pending", "2", "5m", "true", R"({"zone":"a"})", "[1,2]", "1.5"}));
  EXPECT_EQ(page->rows[1].labels.at("replicas"), "5");
  EXPECT_EQ(std::string(json.begin().key()), "columns");
}

TEST(TablePages, DeploymentEventAndCustomResourceTables) {
  auto deployments = parse_list_page(testdata("deployments_table.json"));
  ASSERT_TRUE(deployments);
  EXPECT_EQ(deployments->rows.at(0).cells,
            (std::vector<std::string>{"web", "3/3", "3", "3", "12d", "nginx", "nginx:1.27", "app=web"}));
  EXPECT_EQ(deployments->rows[0].namespace_, "shop");
  // Both fields stay unset when the answer gives no usable value, which a caller can tell apart
  // from an empty token or a count of zero.
  EXPECT_FALSE(deployments->continue_token);
  EXPECT_FALSE(deployments->remaining_item_count);

  // Events: the name column is the last one; a metadata without a name takes the name cell,
  // and a row too short for the name column has no name at all.
  auto events = parse_list_page(testdata("events_table.json"));
  ASSERT_TRUE(events);
  EXPECT_FALSE(events->continue_token) << "an empty continue text is the last page";
  ASSERT_EQ(events->rows.size(), 2U);
  EXPECT_EQ(events->rows[0].name, "web-7d4b9c8f6-abcde.17c2a1b3f0e2d4c5");
  // A row without a uid gets its namespace and name joined by a slash instead. The parts may be
  // empty: the second event has neither and ends up as "/", and a widget named "green" without a
  // namespace becomes "/green".
  EXPECT_EQ(events->rows[0].uid, "default/web-7d4b9c8f6-abcde.17c2a1b3f0e2d4c5");
  EXPECT_EQ(events->rows[1].name, "");
  EXPECT_EQ(events->rows[1].uid, "/");
  EXPECT_FALSE(events->rows[1].namespace_);
  EXPECT_FALSE(events->rows[1].creation_timestamp);

  // A custom resource whose name column is the second; a column without format.
  auto widgets = parse_list_page(testdata("widgets_table.json"));
  ASSERT_TRUE(widgets);
  // A missing format reads as an empty text. The name column is found by its format "name" and not
  // by its position, so a table may put another column, such as Size, first.
  EXPECT_EQ(widgets->columns[0], (ExplorerColumn{"Size", "integer", "", "Requested size", 0}));
  EXPECT_FALSE(widgets->remaining_item_count) << "3.0 is not an integer";
  EXPECT_EQ(widgets->rows[0].name, "blue");
  EXPECT_EQ(widgets->rows[1].name, "green");
  EXPECT_EQ(widgets->rows[1].uid, "/green");
  EXPECT_TRUE(widgets->rows[1].labels.empty());
  EXPECT_TRUE(widgets->rows[1].owner_references.empty());
}

TEST(TablePages, APlainListGetsNameAndAgeColumns) {
  auto nodes = parse_list_page(testdata("nodes_list.json"));
  ASSERT_TRUE(nodes);
  // A plain list carries no column definitions, so two fixed columns are made up for it. The Age
  // cell holds the creation timestamp as it was sent, not a computed age.
  EXPECT_EQ(nodes->columns,
            (std::vector<ExplorerColumn>{{"Name", "string", "name", "", 0}, {"Age", "date", "", "", 0}}));
  // A negative count is passed on unchanged: the field must be an integer, but its range is not
  // checked.
  EXPECT_EQ(nodes->remaining_item_count, -1);
  ASSERT_EQ(nodes->rows.size(), 3U);
  EXPECT_EQ(nodes->rows[0].cells, (std::vector<std::string>{"node-1", "2026-01-05T09:00:00Z"}));
  EXPECT_EQ(nodes->rows[0].uid, "aa11aa11-0000-4000-8000-000000000030");
  // A missing timestamp or name gives an empty cell, so a row still has one cell for each of the
  // two columns.
  EXPECT_EQ(nodes->rows[1].cells, (std::vector<std::string>{"node-2", ""}));
  EXPECT_EQ(nodes->rows[1].uid, "/node-2");
  EXPECT_FALSE(nodes->rows[1].creation_timestamp);
  EXPECT_EQ(nodes->rows[2].cells, (std::vector<std::string>{"", ""}));
}

TEST(TablePages, OddTablesAreToleratedButBadColumnsFail) {
  struct Case {
    const char* page;
    bool ok;
    std::size_t columns;
    std::size_t rows;
  };
  // Only the exact kind "Table" is read as a table; "table" is taken for a plain list and gets the
  // two fixed columns. Rows or items that are not an array count as none. Column definitions are
  // stricter: the key may be missing, but a null, a column without a type, a null format or a
  // fractional priority fails the whole page.
  const std::vector<Case> cases = {
      {R"({"kind":"Table","rows":[{"cells":["a"]}]})", true, 0, 1},
      {R"({"kind":"Table","columnDefinitions":[],"rows":"none"})", true, 0, 0},
      {R"({"kind":"Table","columnDefinitions":[["Name","string"]],"rows":[]})", true, 1, 0},
      {R"({"kind":"table","items":[{"metadata":{"name":"x"}}]})", true, 2, 1},
      {R"({"kind":"PodList","items":{}})", true, 2, 0},
      {R"({"kind":"Table","columnDefinitions":null})", false, 0, 0},
      {R"({"kind":"Table","columnDefinitions":[{"name":"Name"}]})", false, 0, 0},
      {R"({"kind":"Table","columnDefinitions":[{"name":"Name","type":"string","format":null}]})", false, 0, 0},
      {R"({"kind":"Table","columnDefinitions":[{"name":"N","type":"string","priority":1.5}]})", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto page = parse_list_page(Json::parse(c.page));
    ASSERT_EQ(page.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(page.error().kind(), QuelmarError::Kind::serialization);
      EXPECT_FALSE(page.error().message().empty());
      continue;
    }
    EXPECT_EQ(page->columns.size(), c.columns);
    EXPECT_EQ(page->rows.size(), c.rows);
  }
}

TEST(TablePages, TheTextReaderAndWriterMatchTheTreeForms) {
  // Each page read from its text, without a tree, gives what the tree gives, and the answer
  // written as text is the tree's dump, byte for byte.
  std::vector<std::string> pages;
  for (const char* file :
       {"pods_table.json", "deployments_table.json", "events_table.json", "widgets_table.json", "nodes_list.json"})
    pages.push_back(test_support::read_file(std::string(QUELMAR_EXPLORER_TESTDATA) + "/" + file));
  // Shapes where a reader that goes through the text once could easily drift from the tree. The
  // count 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, and both
  // readers have to treat it alike. The last three have an array or a string at the top level, or
  // a column without a type.
  const std::vector<std::string> odd = {
      // The name column is known only after the rows: the name cell still stands in.
      R"({"rows":[{"cells":["x","n1"],"object":{"metadata":{"namespace":"a"}}},{"cells":["y"]}],)"
      R"("columnDefinitions":[{"name":"S","type":"string"},{"name":"N","type":"string","format":"name"}],"kind":"Table"})",
      // A repeated key: the last one counts, at every level.
      R"({"kind":"Table","rows":[{"cells":["old"]}],"rows":[{"cells":["a"],"cells":["b"],)"
      R"("object":{"metadata":{"name":"m","name":"n","uid":"u"}}}]})",
      R"({"kind":"Table","rows":[{"cells":["a"]}],"rows":"none"})",
      R"({"kind":"PodList","items":[{"metadata":{"name":"a"}}],"items":{}})",
      // Elements that are not objects, and keys a row never reads (passed over whole).
      R"({"kind":"Table","rows":[5,null,[1,2],"s",{"cells":[null,true,{"a":[1,{"b":2}]},-3,1e300,0.1],)"
      R"("object":{"kind":"PartialObjectMetadata","metadata":{"name":"p","managedFields":[{"manager":"m","fieldsV1":{"f:a":{}}}],)"
      R"("annotations":{"big":"x"},"labels":{"app":"w","n":7},"ownerReferences":[{"name":"o","controller":true},{}]}},)"
      R"("conditions":[{"rows":[1]}]}]})",
      // Look-alikes deeper down are not the page's rows or items.
      R"({"kind":"List","metadata":{"continue":"c","remainingItemCount":18446744073709551615,"items":[1]},)"
      R"("spec":{"items":[{"metadata":{"name":"decoy"}}]},"items":[{"metadata":{"name":"real","uid":null}}]})",
      R"({"kind":"List","metadata":{"remainingItemCount":-4},"items":[{"metadata":{"name":"\u001b]52;c;AA\u0007 \"q\" ü"}}]})",
      R"([{"kind":"Table"}])",
      R"("Table")",
      R"({"kind":"Table","columnDefinitions":[{"name":"Name"}],"rows":[]})",
  };
  pages.insert(pages.end(), odd.begin(), odd.end());
  for (const auto& text : pages) {
    SCOPED_TRACE(text.substr(0, 120));
    auto tree = parse_list_page(Json::parse(text));
    auto read = parse_list_page_text(text);
    // The result has two layers. The outer one is empty only when the text is not acceptable JSON;
    // the inner one holds either the page or the error for valid JSON that makes no page. That is
    // why the page is reached with two dereferences below.
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->has_value(), tree.has_value());
    if (!tree) {
      // Failures must match as well, down to the message, so it makes no difference to a user
      // which reader ran.
      EXPECT_EQ(read->error().message(), tree.error().message());
      continue;
    }
    EXPECT_EQ(to_json_text(**read), json::dump_compact(to_json(*tree)));
  }

  // Text that is not JSON, has more after its value or a number beyond a double is refused, as
  // the tree parser refuses it.
  for (const char* bad : {"", "{", R"({"kind":"Table","rows":[})", R"({"kind":"Table"} x)", R"({"a":1}{"b":2})",
                          R"({"kind":"Table","rows":[{"cells":[1e400]}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_list_page_text(bad).has_value());
    // With exceptions turned off, nlohmann's parser returns a discarded value on an error. This
    // confirms that each text is refused by the tree parser too, including 1e400, which overflows
    // a double.
    EXPECT_TRUE(Json::parse(bad, nullptr, false).is_discarded());
  }
}

TEST(TablePages, TheAnswerTextEscapesAsTheTreeDumpDoes) {
  ExplorerList list;
  list.columns = {ExplorerColumn{"Name", "string", "name", "", 0}};
  ExplorerRow row;
  row.uid = "\"quoted\" \\ back";
  // The space after \x9b is needed: a hex escape takes in as many hex digits as follow, so
  // "\x9bc1" would be read as one longer escape. On its own the byte 0x9b is not valid UTF-8, as
  // are 0xff and 0xfe in the cells, so the writer has to replace such bytes just as the dump does.
  row.name = "esc \x1b[31m red \x9b c1 \x07 bell \r\n tab\t <b>html</b>";
  row.cells = {"\xff\xfe invalid", "caf\xc3\xa9", "", "\x7f"};
  row.labels = {{"k\"", "v\\"}, {"a", ""}};
  row.owner_references = {ExplorerOwnerRef{"v1", "K", "n", "u", false}};
  row.creation_timestamp = "2026-01-01T00:00:00Z";
  // The default row covers the other extreme: empty texts, no cells, labels or owners, and
  // optional fields left unset.
  list.rows = {row, ExplorerRow{}};
  list.continue_token = "t";
  list.remaining_item_count = -1;
  EXPECT_EQ(to_json_text(list), json::dump_compact(to_json(list)));
  EXPECT_EQ(to_json_text(ExplorerList{}), json::dump_compact(to_json(ExplorerList{})));
}

// ---- cancel commands and the log-stream registry -----------------------------------------

TEST(LogStreams, EarlyCancelsAreRememberedOnceAndTheOldestLeaveFirst) {
  logs::LogStreamRegistry registry;
  // An id of 129 characters is refused before anything is stored, so it takes up no place among
  // the remembered cancels.
  EXPECT_EQ(logs::cancel_pod_log_stream(registry, std::string(129, 'a')).error().message(), "Invalid log stream id");
  EXPECT_EQ(registry.remembered_cancels(), 0U);
  ASSERT_TRUE(logs::cancel_pod_log_stream(registry, "first"));
  ASSERT_TRUE(logs::cancel_pod_log_stream(registry, "first"));
  EXPECT_EQ(registry.remembered_cancels(), 1U);
  // "first" plus s0 to s62 makes 64, the most that are remembered. The cancel after this loop is
  // the 65th and pushes out the oldest, which is "first".
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(registry.cancel("s" + std::to_string(i)));
  EXPECT_EQ(registry.remembered_cancels(), 64U);
  ASSERT_TRUE(registry.cancel("one-more"));
  // "first" was pushed out: it registers normally; "s0" is still remembered.
  auto first = registry.register_stream("first");
  // Registration answers in two layers: an error when the id is refused, and otherwise an optional
  // guard that is empty if the stream was cancelled beforehand. Both need checking before the
  // guard is used.
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE((*first)->cancelled().stop_requested());
  auto s0 = registry.register_stream("s0");
  ASSERT_TRUE(s0);
  EXPECT_FALSE(s0->has_value()) << "a stream cancelled before it registered must end at once";
  // An open stream is told to stop, and a second registration of its id is refused.
  ASSERT_TRUE(registry.cancel("first"));
  EXPECT_TRUE((*first)->cancelled().stop_requested());
  EXPECT_EQ(registry.register_stream("first").error().message(), "A log stream with this id is already open.");
}

TEST(LogStreams, AtMostThirtyTwoAreOpenAndAnEndedOneMakesRoom) {
  logs::LogStreamRegistry registry;
  EXPECT_EQ(registry.register_stream(std::string(129, 'a')).error().message(), "Invalid log stream id");
  // 128 characters is the longest id allowed. The guard returned here is a temporary that ends
  // with the statement, so it takes none of the 32 places filled below.
  EXPECT_TRUE(registry.register_stream(std::string(128, 'a')));
  std::vector<logs::LogStreamGuard> open;
  for (int i = 0; i < 32; ++i) {
    auto guard = registry.register_stream("s" + std::to_string(i));
    ASSERT_TRUE(guard && guard->has_value());
    // The guards have to be kept, because a stream counts as open only while its guard lives.
    // Moving one, here or when the vector grows, must not end its stream.
    open.push_back(std::move(**guard));
  }
  EXPECT_EQ(registry.register_stream("s32").error().message(), "Too many log streams open.");
  // Destroying the guard of "s31" is what ends that stream; there is no separate call to close it.
  open.pop_back();
  auto again = registry.register_stream("s31");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << "an ended stream's id and place are free again";
}

TEST(CancelCommands, AnswerNullOrTheIdError) {
  kubernetes::KubeState kube;
  // The last check reads this same object after the commands have run, so the handlers work on it
  // directly. It therefore has to outlive the registry and the harness.
  ResourceExplorerState explorer;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(commands(kube, explorer)));
  test_support::Harness harness(registry);
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;
  };
  // Cancelling something unknown succeeds with null, since the work may have ended already or not
  // yet begun. Only a malformed id is an error, and that error is a JSON string, hence the quotes
  // inside the raw literals.
  const std::vector<Case> cases = {
      {"cancel_resource_explorer_operation", R"({"requestId":"gone"})", true, "null"},
      {"cancel_resource_explorer_operation", R"({"requestId":""})", false, R"("Invalid RBAC request id")"},
      {"cancel_pod_log_stream", R"({"streamId":"later"})", true, "null"},
      {"cancel_pod_log_stream", R"({"streamId":"a.b"})", false, R"("Invalid log stream id")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + c.args);
    auto answer = harness.invoke(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.json, c.answer);
  }
  // Only "later" was remembered; the refused "a.b" left nothing behind.
  EXPECT_EQ(explorer.log_streams.remembered_cancels(), 1U);
}

}  // namespace
}  // namespace quelmar::resource_explorer
