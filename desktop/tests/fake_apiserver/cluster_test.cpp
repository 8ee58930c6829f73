/*
 * Checks the fixture cluster in process: requests are built by hand, passed to
 * FixtureCluster::handle, and the Reply is compared with what a Kubernetes API server would
 * answer, so no socket or TLS is involved. Tests on the FixtureClusterTest fixture share one
 * cluster loaded from the fixture folder, and their expected names, counts and messages come from
 * the JSON and log files there, so editing those files can break them. The patch test, the
 * added-kinds test and the hostile-names test each load a cluster of their own. The kubeconfig
 * test needs no cluster and inspects the generated JSON.
 */
#include "cluster.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "net/percent.hpp"

namespace quelmar::fake_apiserver {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// Kubernetes treats system:masters as allowed to do anything, so tests run as admin see the data
// without depending on the RBAC objects. What developer may do follows from the bindings in the
// fixture to its name and groups.
const Identity admin{"admin", {"system:masters", "system:authenticated"}};
const Identity developer{"developer", {"developers", "system:authenticated"}};

class FixtureClusterTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the folder is read a single time. The tests
  // then share the result and must leave it unchanged, or they would depend on their order.
  static void SetUpTestSuite() { cluster = FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR); }
  static inline std::shared_ptr<FixtureCluster> cluster;

  // Fills in what the HTTP layer would otherwise derive from the wire: decoded path, parsed query,
  // headers and the authenticated identity. An empty accept leaves the header out altogether,
  // which is the plain JSON case.
  static Reply call(const std::string& target, const Identity& who = admin, const std::string& accept = "",
                    const std::string& method = "GET", const std::string& body = "",
                    const std::string& content_type = "application/json") {
    RecordedRequest r;
    r.method = method;
    r.target = target;
    // The split comes before decoding, so an escaped question mark inside a name stays part of the
    // path. Without a query, find gives npos and substr(0, npos) takes the whole target.
    auto q = target.find('?');
    r.path = net::percent_decode(target.substr(0, q)).value();
    if (q != std::string::npos) r.query = net::parse_query(target.substr(q + 1));
    if (!accept.empty()) r.headers.push_back({"Accept", accept});
    r.headers.push_back({"Content-Type", content_type});
    r.body = body;
    r.identity = who;
    return cluster->handle(r);
  }
  static json call_json(const std::string& target, const Identity& who = admin, const std::string& accept = "") {
    Reply r = call(target, who, accept);
    // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
    // returns json. A wrong status is reported with its body, and parsing still goes on.
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  // Keeps the order of the list, so comparing the result with a vector checks sorting as well as
  // membership.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& i : list["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  }
};

TEST_F(FixtureClusterTest, TableAndMetadataForms) {
  // The Accept value is the chain of fallbacks kubectl sends: Table v1, Table v1beta1, then plain
  // JSON. The first form the server knows should win.
  json table = call_json("/api/v1/namespaces/default/pods?limit=500", admin,
                         "application/json;as=Table;v=v1;g=meta.k8s.io,application/"
                         "json;as=Table;v=v1beta1;g=meta.k8s.io,application/json");
  EXPECT_EQ(table["kind"], "Table");
  EXPECT_EQ(table["columnDefinitions"][0]["name"], "Name");
  EXPECT_EQ(table["columnDefinitions"][2]["name"], "Status");
  // ASSERT, since the rows are indexed below. The default namespace's pods come sorted by name:
  // batch, cache, web, worker, so row 1 is the pending cache pod and row 2 the running web pod.
  ASSERT_EQ(table["rows"].size(), 4u);
  const json& web = table["rows"][2];
  EXPECT_EQ(web["cells"][0], "web-5c9f7d8b6d-x2k4q");
  EXPECT_EQ(web["cells"][1], "1/1");
  EXPECT_EQ(web["cells"][2], "Running");
  EXPECT_EQ(web["object"]["kind"], "PartialObjectMetadata");
  EXPECT_EQ(web["object"]["metadata"]["namespace"], "default");
  EXPECT_EQ(table["rows"][1]["cells"][2], "ContainerCreating");

  json meta =
      call_json("/apis/apps/v1/deployments", admin, "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io");
  EXPECT_EQ(meta["kind"], "PartialObjectMetadataList");
  ASSERT_EQ(meta["items"].size(), 2u);
  // Leaving out spec is the point of the metadata-only form; kind alone would not show that the
  // items were trimmed.
  EXPECT_FALSE(meta["items"][0].contains("spec"));

  json plain = call_json("/api/v1/namespaces/default/secrets/db-credentials");
  EXPECT_EQ(plain["data"]["username"], "YXBwX3VzZXI=");
  Reply missing = call("/api/v1/namespaces/default/pods/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(json::parse(missing.body)["message"], "pods \"nope\" not found");
}

TEST_F(FixtureClusterTest, PagingAndSelectors) {
  json first = call_json("/api/v1/pods?limit=2");
  EXPECT_EQ(names(first), (std::vector<std::string>{"batch-28461-7qz9m", "cache-6f8d9-pending"}));
  // Five pods exist across the namespaces, so a first page of two leaves 5 - 2 = 3. The pages then
  // hold 2, 2 and 1 items. Namespace sorts before name, which is why api-0 from team-a comes last.
  EXPECT_EQ(first["metadata"]["remainingItemCount"], 3);
  std::string token = first["metadata"]["continue"];
  // The token goes back percent-encoded, since characters such as + or = have a meaning of their
  // own in a query.
  json second = call_json("/api/v1/pods?limit=2&continue=" + net::encode_query_value(token));
  EXPECT_EQ(names(second), (std::vector<std::string>{"web-5c9f7d8b6d-x2k4q", "worker-0"}));
  json last = call_json("/api/v1/pods?limit=2&continue=" +
                        net::encode_query_value(second["metadata"]["continue"].get<std::string>()));
  EXPECT_EQ(names(last), (std::vector<std::string>{"api-0"}));
  // Clients go on asking for pages while a continue token is present, so the last page must not
  // carry one.
  EXPECT_FALSE(last["metadata"].contains("continue"));
  EXPECT_EQ(call("/api/v1/pods?limit=2&continue=garbage").status, 400u);

  struct Case {
    std::string query;
    std::size_t count;
  };
  // The queries are percent-encoded; the second reads tier==backend,app!=batch, where the comma
  // means both must hold. The counts fit together: the four pods of the namespace each have a tier
  // label, so !tier finds 0, and one is frontend, so notin leaves 4 - 1 = 3.
  const Case cases[] = {
      {"labelSelector=app%3Dweb", 1},
      {"labelSelector=tier%3D%3Dbackend%2Capp%21%3Dbatch", 2},
      {"labelSelector=tier%20in%20%28frontend%2Cother%29", 1},
      {"labelSelector=tier%20notin%20%28frontend%29", 3},
      {"labelSelector=%21tier", 0},
      {"labelSelector=tier", 4},
      {"fieldSelector=metadata.name%3Dworker-0", 1},
      {"fieldSelector=status.phase%21%3DRunning", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call_json("/api/v1/namespaces/default/pods?" + c.query)["items"].size(), c.count);
  }
}

TEST_F(FixtureClusterTest, WatchStreamsCurrentObjectsThenStaysOpen) {
  // Without a resourceVersion a watch starts by sending the existing matches as ADDED events. The
  // label selector narrows these to worker-0, hence exactly one event.
  Reply fresh = call("/api/v1/namespaces/default/pods?watch=true&labelSelector=app%3Dworker");
  ASSERT_TRUE(fresh.stream);
  auto events = fresh.stream->queued();
  ASSERT_EQ(events.size(), 1u);
  // Watch events are JSON documents separated by newlines, so a client needs the final newline to
  // know that the event is complete.
  EXPECT_EQ(events[0].back(), '\n');
  json event = json::parse(events[0]);
  EXPECT_EQ(event["type"], "ADDED");
  EXPECT_EQ(event["object"]["metadata"]["name"], "worker-0");
  EXPECT_FALSE(fresh.stream->closed());

  Reply table =
      call("/api/v1/namespaces/team-a/pods?watch=true", admin, "application/json;as=Table;v=v1;g=meta.k8s.io");
  ASSERT_TRUE(table.stream);
  // When a Table is asked for, the object inside each event takes that form, while the event
  // envelope stays the same.
  EXPECT_EQ(json::parse(table.stream->queued().at(0))["object"]["kind"], "Table");

  // Giving a resourceVersion means the client already holds a list, so nothing is replayed, but
  // the stream must still stay open. This also covers watch=1 as another spelling of true.
  Reply resumed = call("/api/v1/namespaces/team-a/pods?watch=1&resourceVersion=150");
  ASSERT_TRUE(resumed.stream);
  EXPECT_TRUE(resumed.stream->queued().empty());
  EXPECT_FALSE(resumed.stream->closed());
}

TEST_F(FixtureClusterTest, PodLogs) {
  struct Case {
    std::string target;
    unsigned status;
    std::string text;
  };
  // A pod with one container needs no container parameter; worker-0 has two, so leaving it out is
  // an error that names the choices. Time stamps stored in the log files appear only with
  // timestamps=true. A previous run that does not exist and a container that has not started both
  // give 400, each with its own message.
  const Case cases[] = {
      {"/api/v1/namespaces/default/pods/batch-28461-7qz9m/log", 200, "exporting 1200 rows\nexport finished\n"},
      {"/api/v1/namespaces/default/pods/batch-28461-7qz9m/log?tailLines=1&timestamps=true", 200,
       "2026-03-03T00:00:09.000000000Z export finished\n"},
      {"/api/v1/namespaces/default/pods/worker-0/log", 400,
       "a container name must be specified for pod worker-0, choose one of: [worker metrics]"},
      {"/api/v1/namespaces/default/pods/worker-0/log?container=nope", 400,
       "container nope is not valid for pod worker-0"},
      {"/api/v1/namespaces/default/pods/worker-0/log?container=worker&previous=true", 200,
       "worker starting, queue=jobs\npanic: lost connection to queue\n"},
      {"/api/v1/namespaces/default/pods/worker-0/log?container=metrics&previous=true", 400,
       "previous terminated container \"metrics\" in pod \"worker-0\" not found"},
      {"/api/v1/namespaces/default/pods/cache-6f8d9-pending/log", 400,
       "container \"redis\" in pod \"cache-6f8d9-pending\" is waiting to start: ContainerCreating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = call(c.target);
    EXPECT_EQ(r.status, c.status);
    // A log is served as plain text, an error as a JSON Status object, so the expected text is
    // compared with the body or with the message field.
    EXPECT_EQ(r.status == 200 ? r.body : json::parse(r.body)["message"].get<std::string>(), c.text);
  }
  Reply follow = call("/api/v1/namespaces/default/pods/web-5c9f7d8b6d-x2k4q/log?follow=true");
  // A followed log has two parts: the lines written so far are in the body, and the stream stays
  // with the reply for what comes later.
  ASSERT_TRUE(follow.stream);
  EXPECT_THAT(follow.body, HasSubstr("start worker processes"));
}

// Kubernetes protobuf: "k8s\0" + runtime.Unknown{2: raw object}.
std::string proto_field(int number, const std::string& bytes) {
  std::string out;
  // The tag holds the field number above three bits of wire type, 2 meaning length-delimited. For
  // field 1 that is (1 << 3) | 2 = 10. One byte is enough up to field 15.
  out.push_back(static_cast<char>((number << 3) | 2));
  // The length is a single-byte varint, so bytes may be at most 127 long. The longest payload
  // built here is the type metadata, 25 + 25 = 50 bytes.
  out.push_back(static_cast<char>(bytes.size()));
  return out + bytes;
}

TEST_F(FixtureClusterTest, AuthorizationFromRbacObjects) {
  struct Case {
    std::string target;
    unsigned status;
  };
  // A role binding counts only in its own namespace, so developer lists deployments in team-a but
  // not in default. Nodes lie outside any namespace and need a cluster-wide grant. Logs are
  // authorized as the subresource pods/log, separately from pods.
  const Case cases[] = {
      {"/api/v1/namespaces/default/pods", 200},
      {"/api/v1/namespaces/default/pods/worker-0/log?container=worker", 200},
      {"/api/v1/namespaces/default/secrets/db-credentials", 200},  // by resource name
      {"/api/v1/namespaces/default/secrets/deployer-token", 403},
      {"/api/v1/namespaces/default/secrets", 403},
      {"/apis/apps/v1/namespaces/team-a/deployments", 200},  // group binding to a cluster role
      {"/apis/apps/v1/namespaces/default/deployments", 403},
      {"/api/v1/namespaces", 200},
      {"/api/v1/nodes", 403},
      {"/api", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(c.target, developer).status, c.status);
  }
  Reply denied = call("/api/v1/namespaces/default/secrets", developer);
  EXPECT_EQ(
      json::parse(denied.body)["message"],
      "secrets is forbidden: User \"developer\" cannot list resource \"secrets\" in API group \"\" in the namespace "
      "\"default\"");
  // For a single object the message starts with its quoted name, and for a cluster-scoped resource
  // it ends with the cluster scope instead of a namespace.
  EXPECT_EQ(json::parse(call("/api/v1/nodes/node-1", developer).body)["message"],
            "nodes \"node-1\" is forbidden: User \"developer\" cannot get resource \"nodes\" in API group \"\" at the "
            "cluster scope");

  // Posts a review and returns its status part. A refusal is still a successful review: the answer
  // is 201 with allowed set to false, never a 403 for the access asked about.
  auto review = [&](const std::string& plural, const json& spec, const Identity& who = developer) {
    Reply r = call("/apis/authorization.k8s.io/v1/" + plural, who, "", "POST", json{{"spec", spec}}.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return json::parse(r.body)["status"];
  };
  EXPECT_TRUE(
      review("selfsubjectaccessreviews",
             {{"resourceAttributes", {{"namespace", "default"}, {"verb", "get"}, {"resource", "pods"}}}})["allowed"]);
  EXPECT_FALSE(review(
      "selfsubjectaccessreviews",
      {{"resourceAttributes", {{"namespace", "default"}, {"verb", "delete"}, {"resource", "pods"}}}})["allowed"]);
  // Asks about another subject, which needs a permission of its own; admin has it, while developer
  // gets 403 further down. The service account is given by its user name,
  // system:serviceaccount:NAMESPACE:NAME, and has to be matched to the ServiceAccount subject of
  // the binding.
  json sa = review("subjectaccessreviews",
                   {{"user", "system:serviceaccount:default:deployer"},
                    {"resourceAttributes",
                     {{"namespace", "default"}, {"verb", "list"}, {"group", "apps"}, {"resource", "deployments"}}}},
                   admin);
  EXPECT_TRUE(sa["allowed"]);
  EXPECT_EQ(
      sa["reason"],
      "RBAC: allowed by RoleBinding \"deployer-view/default\" of ClusterRole \"view\" to ServiceAccount \"deployer\"");
  json rules = review("selfsubjectrulesreviews", {{"namespace", "default"}});
  EXPECT_THAT(rules["resourceRules"].dump(), HasSubstr("\"pods/log\""));
  EXPECT_THAT(rules["resourceRules"].dump(), HasSubstr("\"db-credentials\""));
  EXPECT_EQ(call("/apis/authorization.k8s.io/v1/subjectaccessreviews", developer, "", "POST", "{}").status, 403u);

  // kubectl sends its reviews as protobuf.
  std::string attrs = proto_field(1, "default") + proto_field(2, "get") + proto_field(5, "pods");
  // Nests the message from the inside out: the attributes are field 1 of the spec, and the spec is
  // field 2 of the review. The API group is left out, which in protobuf means the empty string, so
  // the core group.
  std::string raw = proto_field(2, proto_field(1, attrs));
  std::string type_meta = proto_field(1, "authorization.k8s.io/v1") + proto_field(2, "SelfSubjectAccessReview");
  // The explicit length 4 keeps the NUL that belongs to the prefix; built from the bare literal,
  // the string would stop after "k8s".
  std::string body = std::string("k8s\0", 4) + proto_field(1, type_meta) + proto_field(2, raw);
  Reply pb = call("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews", developer, "", "POST", body,
                  "application/vnd.kubernetes.protobuf");
  ASSERT_EQ(pb.status, 201u) << pb.body;
  EXPECT_TRUE(json::parse(pb.body)["status"]["allowed"]);
}

TEST_F(FixtureClusterTest, DiscoveryDocuments) {
  EXPECT_EQ(call_json("/version")["gitVersion"], "v1.32.4");
  EXPECT_EQ(call_json("/api")["versions"][0], "v1");
  json groups = call_json("/apis");
  EXPECT_EQ(groups["kind"], "APIGroupList");
  EXPECT_THAT(groups.dump(), HasSubstr("\"rbac.authorization.k8s.io/v1\""));
  json core = call_json("/api/v1");
  EXPECT_EQ(core["kind"], "APIResourceList");
  // Discovery lists subresources as entries of their own, next to their parent resource.
  EXPECT_THAT(core.dump(), HasSubstr("\"pods/log\""));
  EXPECT_EQ(call("/apis/example.com/v1").status, 404u);
}

TEST(FixtureResourceTypes, AddedKindsAreDiscoveredAndServedEmpty) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "fake-added-kinds";
  // Clears what an interrupted earlier run may have left, since load reads every JSON file in the
  // folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before load reads it.
  std::ofstream(dir / "kinds.json") << R"({"kind": "FixtureResourceTypes", "resources": [
    {"group": "scale0.example.com", "plural": "widgets", "singular": "widget", "kind": "Widget", "namespaced": true},
    {"group": "", "plural": "gadgets", "singular": "gadget", "kind": "Gadget", "namespaced": false}]})";
  auto cluster = FixtureCluster::load(dir);
  auto get = [&](const std::string& path) {
    RecordedRequest r;
    r.method = "GET";
    r.target = r.path = path;
    r.identity = admin;
    return cluster->handle(r);
  };
  EXPECT_THAT(get("/apis").body, HasSubstr("\"scale0.example.com/v1\""));
  EXPECT_THAT(get("/apis/scale0.example.com/v1").body, HasSubstr("\"Widget\""));
  // The empty group is the core group, so gadgets must appear under /api/v1 beside the built-in
  // kinds, not in place of them.
  EXPECT_THAT(get("/api/v1").body, HasSubstr("\"gadgets\""));
  EXPECT_THAT(get("/api/v1").body, HasSubstr("\"pods\""));
  const Reply widgets = get("/apis/scale0.example.com/v1/namespaces/default/widgets");
  EXPECT_EQ(widgets.status, 200u) << widgets.body;
  EXPECT_TRUE(json::parse(widgets.body)["items"].empty());
  // Only namespaced kinds answer under a namespace.
  EXPECT_EQ(get("/api/v1/namespaces/default/gadgets").status, 404u);

  // A kind that would shadow a built-in one is refused.
  std::ofstream(dir / "kinds.json") << R"({"kind": "FixtureResourceTypes", "resources": [
    {"group": "", "plural": "pods", "kind": "Pod"}]})";
  EXPECT_THROW(FixtureCluster::load(dir), std::runtime_error);
  std::filesystem::remove_all(dir);
}

TEST(FakeKubeconfig, OneContextPerUser) {
  // The first pair gets the bare name "fake" and later ones add the user name, so index 1 is
  // fake-developer. The CA text is stored as Base64, which turns "PEM" into "UEVN".
  json cfg = json::parse(kubeconfig_json("https://127.0.0.1:1234", "PEM", {{"admin", "t1"}, {"developer", "t2"}}));
  EXPECT_EQ(cfg["current-context"], "fake");
  EXPECT_EQ(cfg["contexts"][1]["name"], "fake-developer");
  EXPECT_EQ(cfg["users"][1]["user"]["token"], "t2");
  EXPECT_EQ(cfg["clusters"][0]["cluster"]["certificate-authority-data"], "UEVN");
}

TEST_F(FixtureClusterTest, MergePatchesChangeOneObject) {
  // A cluster of its own: the suite's shared one stays as loaded.
  auto own = FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR);
  auto patch = [&](const std::string& target, const std::string& body, const std::string& type, const Identity& who) {
    RecordedRequest r;
    r.method = "PATCH";
    r.target = target;
    r.path = target;
    r.headers.push_back({"Content-Type", type});
    r.body = body;
    r.identity = who;
    return own->handle(r);
  };
  const std::string cm = "/api/v1/namespaces/default/configmaps/app-config";
  // In a merge patch null removes a key, so FEATURE_FLAGS goes and LOG_LEVEL is replaced. The
  // $setElementOrder entry is a strategic merge directive of the kind kubectl edit sends, not
  // data.
  Reply changed = patch(cm, R"({"data":{"LOG_LEVEL":"debug","FEATURE_FLAGS":null},"$setElementOrder/x":[]})",
                        "application/strategic-merge-patch+json", admin);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  RecordedRequest get;
  get.method = "GET";
  get.path = get.target = cm;
  get.identity = admin;
  // Reads the object back with a separate GET, because the reply to the patch alone would not show
  // that the change was stored.
  const json now = json::parse(own->handle(get).body);
  EXPECT_EQ(now["data"], json({{"LOG_LEVEL", "debug"}}));
  EXPECT_EQ(now["metadata"]["resourceVersion"], json::parse(changed.body)["metadata"]["resourceVersion"]);

  struct Case {
    std::string target;
    std::string type;
    Identity who;
    unsigned status;
  };
  // One request per refusal: an unsupported patch type, an object that does not exist, a
  // collection instead of a single object, and a user without the permission. The patch body is
  // empty, so none depends on its content.
  for (const Case& c :
       {Case{cm, "application/json-patch+json", admin, 415}, Case{cm + "x", "application/merge-patch+json", admin, 404},
        Case{"/api/v1/namespaces/default/configmaps", "application/merge-patch+json", admin, 405},
        Case{cm, "application/merge-patch+json", Identity{"nobody", {"system:authenticated"}}, 403}}) {
    SCOPED_TRACE(c.target + " " + c.type);
    EXPECT_EQ(patch(c.target, "{}", c.type, c.who).status, c.status);
  }
}

TEST_F(FixtureClusterTest, OpenApiV3NamesThePatchOperations) {
  const json index = call_json("/openapi/v3");
  // The index maps each group version to the URL of its document. The hash is there for caching;
  // the document is fetched below without it.
  EXPECT_EQ(index["paths"]["api/v1"]["serverRelativeURL"], "/openapi/v3/api/v1?hash=fake");
  const json core = call_json("/openapi/v3/api/v1");
  const json& op = core["paths"]["/api/v1/namespaces/{namespace}/configmaps/{name}"]["patch"];
  EXPECT_EQ(op["x-kubernetes-group-version-kind"], json({{"group", ""}, {"version", "v1"}, {"kind", "ConfigMap"}}));
  EXPECT_THAT(op["parameters"].dump(), HasSubstr(R"("name":"fieldValidation")"));
  EXPECT_EQ(call("/openapi/v3/apis/nothing/v1").status, 404u);
}

// The hostile fixture serves its names and log lines byte for byte, the inline logs included.
TEST(HostileFixture, NamesAndLogLinesKeepTheirControls) {
  const auto hostile = FixtureCluster::load(QUELMAR_FAKE_HOSTILE_FIXTURE_DIR);
  const auto get = [&](const std::string& target) {
    RecordedRequest r;
    r.method = "GET";
    r.target = target;
    const auto q = target.find('?');
    r.path = net::percent_decode(target.substr(0, q)).value();
    if (q != std::string::npos) r.query = net::parse_query(target.substr(q + 1));
    r.identity = admin;
    return hostile->handle(r);
  };
  Reply pods = get("/api/v1/namespaces/default/pods");
  ASSERT_EQ(pods.status, 200u) << pods.body;
  const json list = json::parse(pods.body);
  std::vector<std::string> names;
  for (const auto& i : list["items"]) names.push_back(i["metadata"]["name"]);
  EXPECT_THAT(names, ::testing::Contains("zz\rtouch${IFS}PWNED\rx"));
  // The C1 controls are written as code points here and are two bytes each in UTF-8: U+009D is C2
  // 9D, the same bytes the log check below looks for.
  EXPECT_THAT(names, ::testing::Contains("w\u009d52;c;ZWNobyBjbGlwLWhpamFjaw==\u009c"));

  // The name travels percent-encoded, %0D being the carriage return, and must match the stored pod
  // after decoding. Its log can only come from an inline entry, as the header says of names that
  // cannot be folder names.
  Reply log = get("/api/v1/namespaces/default/pods/zz%0Dtouch%24%7BIFS%7DPWNED%0Dx/log");
  ASSERT_EQ(log.status, 200u) << log.body;
  EXPECT_THAT(log.body, HasSubstr("osc 52 \x1b]52;c;ZWNobyBjbGlwLWhpamFjaw==\a through ESC\n"));
  // The literal is split because a hex escape takes in as many hex digits as follow: joined, \x9d
  // would swallow the 52 and the c would no longer be separate text.
  EXPECT_THAT(log.body, HasSubstr("\xc2\x9d"
                                  "52;c;"));
  EXPECT_THAT(log.body, HasSubstr("paste end \x1b[201~touch PWNED\r\n"));
  EXPECT_EQ(get("/api/v1/namespaces/default/pods/zebra/log?previous=true").status, 400u);
}

}  // namespace
}  // namespace quelmar::fake_apiserver
