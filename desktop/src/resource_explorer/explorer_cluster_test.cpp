// The explorer's commands against the fake API server: the standalone program for the kind
// catalogue and paging (Live*), the in-process server where a test must hold an answer or
// serve two clusters at once.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "cluster.hpp"
#include "kubernetes/kubernetes.hpp"
#include "resource_explorer/log_targets.hpp"
#include "resource_explorer/objects.hpp"
#include "resource_explorer/related.hpp"
#include "resource_explorer/resource_explorer.hpp"
#include "server.hpp"
#include "testing/command_harness.hpp"
#include "testing/fake_apiserver_process.hpp"
#include "testing/idle_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::resource_explorer {
namespace {

namespace fa = fake_apiserver;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gives pages of 500, 500 and 50 rows, so paging meets two full pages and a short last one.
constexpr int bulk_pods = 1050;
// Counts the pods of the namespace, owned ones included. It must stay well above 500, or the owned
// pods would fall into the first page and the children test would prove nothing.
constexpr int apps_pods = 1216;

/// Namespace apps: 1,216 pods, of which three belong to StatefulSet db and two to Job
/// migrate-db; the rest sort before them, so no first page of 500 holds any of theirs.
Json large_namespace() {
  Json items = Json::array();
  items.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "apps"}}}});
  // Builds a list of one controller reference. The uid passed in must equal the owner's own uid
  // below, because that is how Kubernetes ties a child to its owner.
  auto owner = [](const char* api_version, const char* kind, const char* name, const char* uid) {
    return Json::array(
        {{{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", true}}});
  };
  // A null `owners` leaves ownerReferences out altogether, as on a pod nobody controls.
  auto pod = [](const std::string& name, Json labels, Json owners) {
    Json meta = {{"name", name}, {"namespace", "apps"}, {"uid", "pod-" + name}, {"labels", std::move(labels)}};
    if (!owners.is_null()) meta["ownerReferences"] = std::move(owners);
    return Json{{"apiVersion", "v1"},
                {"kind", "Pod"},
                {"metadata", std::move(meta)},
                {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}},
                {"status", {{"phase", "Running"}}}};
  };
  // The Job's selector uses the first of these labels alone; the test's kubectl selector names the
  // same one.
  const Json job_labels = {{"batch.kubernetes.io/controller-uid", "mj00"},
                           {"batch.kubernetes.io/job-name", "migrate-db"}};
  items.push_back({{"apiVersion", "apps/v1"},
                   {"kind", "StatefulSet"},
                   {"metadata", {{"name", "db"}, {"namespace", "apps"}, {"uid", "db00"}}},
                   {"spec", {{"selector", {{"matchLabels", {{"app", "db"}}}}}}}});
  items.push_back({{"apiVersion", "batch/v1"},
                   {"kind", "Job"},
                   {"metadata", {{"name", "migrate-db"}, {"namespace", "apps"}, {"uid", "mj00"}}},
                   {"spec", {{"selector", {{"matchLabels", {{"batch.kubernetes.io/controller-uid", "mj00"}}}}}}}});
  for (int i = 0; i < 3; ++i) {
    items.push_back(pod("db-" + std::to_string(i), {{"app", "db"}}, owner("apps/v1", "StatefulSet", "db", "db00")));
  }
  for (const char* name : {"migrate-db-7xk2p", "migrate-db-q9z4m"}) {
    items.push_back(pod(name, job_labels, owner("batch/v1", "Job", "migrate-db", "mj00")));
  }
  // The list already holds three objects that are not pods, hence the + 3. It grows to 1219 items,
  // of which 5 are owned pods, so the loop adds 1211 pods from api-0000 to api-1210.
  for (int i = 0; items.size() < apps_pods + 3; ++i) {
    char name[32];
    // Four digits keep name order equal to number order, and "api-" sorts before "db-" and
    // "migrate-db-".
    std::snprintf(name, sizeof name, "api-%04d", i);
    items.push_back(pod(name, {{"app", "api"}}, nullptr));
  }
  return Json{{"kind", "List"}, {"items", std::move(items)}};
}
// The length of the followed log that the fixture announces and that the last test counts line by
// line.
constexpr int chatty_lines = 5000;

/// The default fixture plus a namespace of many pods and an aggregated API that is down.
void write_fixture(const std::filesystem::path& dir) {
  // Works on a copy, so the files added below do not touch the fixture that other tests share.
  std::filesystem::copy(QUELMAR_FAKE_FIXTURE_DIR, dir, std::filesystem::copy_options::recursive);
  Json items = Json::array();
  items.push_back({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "bulk"}}}});
  for (int i = 0; i < bulk_pods; ++i) {
    char name[32];
    // The names run from pod-0000 to pod-1049 and are distinct, which lets the paging test find
    // lost or repeated rows by counting names.
    std::snprintf(name, sizeof name, "pod-%04d", i);
    items.push_back({{"apiVersion", "v1"},
                     {"kind", "Pod"},
                     {"metadata", {{"name", name}, {"namespace", "bulk"}, {"labels", {{"app", "bulk"}}}}},
                     {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}},
                     {"status", {{"phase", "Running"}}}});
  }
  test_support::write_file(dir / "bulk.json", Json{{"kind", "List"}, {"items", items}}.dump());
  test_support::write_file(dir / "apps.json", large_namespace().dump());
  // Marks one group version as served but unreachable. Discovery is expected to skip it with a
  // warning and still list the rest.
  test_support::write_file(
      dir / "unavailable.json",
      R"({"kind":"FixtureUnavailableGroupVersions","groupVersions":[{"group":"metrics.k8s.io","version":"v1beta1"}]})");
  // a Secret with a binary value, an empty one and the last-applied copy of its data
  Json keystore = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"type", "Opaque"},
      {"metadata",
       {{"name", "keystore"},
        {"namespace", "default"},
        {"managedFields", Json::array({{{"manager", "kubectl"}, {"operation", "Apply"}}})},
        {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", R"({"data":{"pin":"MTIzNA=="}})"}}}}},
      {"data",
       {{"store.jks", digest::base64_encode(std::string("\xfe\xed\xfe\xed\x00\x02", 6))},
        {"empty", ""},
        {"pin", "MTIzNA=="}}}};
  Json events = Json::array();
  // The events share the pod name web-0 and differ in uid, as when a pod is deleted and made
  // again. A filter by name alone would mix them.
  auto event = [&](const char* name, const char* uid, Json fields) {
    fields["apiVersion"] = "v1";
    fields["kind"] = "Event";
    fields["metadata"] = {{"name", name}, {"namespace", "default"}};
    fields["involvedObject"] = {{"kind", "Pod"}, {"name", "web-0"}, {"uid", uid}};
    events.push_back(std::move(fields));
  };
  // This event carries lastTimestamp and the next one just eventTime, half a second later. Sorting
  // newest first therefore has to read both fields.
  event("e1", "0000-aaaa", {{"reason", "Scheduled"}, {"lastTimestamp", "2026-03-01T08:00:01Z"}});
  event("e2", "0000-aaaa",
        {{"reason", "Pulled"}, {"eventTime", "2026-03-01T08:00:01.5Z"}, {"reportingComponent", "kubelet"}});
  event("e3", "0000-bbbb", {{"reason", "Other"}, {"lastTimestamp", "2026-03-01T09:00:00Z"}});
  // a deployment with its replica sets (one of another owner) and pods, and a pod whose
  // owner reference names a version no server has
  auto meta = [](const char* name, const char* uid, Json owners) {
    // The shop objects share the label app=shop, so the deployment's selector matches the other
    // owner's objects too and just the owner uid tells them apart.
    Json m = {{"name", name}, {"namespace", "default"}, {"uid", uid}, {"labels", {{"app", "shop"}}}};
    if (!owners.is_null()) m["ownerReferences"] = std::move(owners);
    return m;
  };
  // Returns a single reference with the controller flag as a parameter, because one pod below also
  // has an owner that does not control it.
  auto owner = [](const char* api_version, const char* kind, const char* name, const char* uid, bool controller) {
    return Json{{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", controller}};
  };
  Json shop = Json::array();
  shop.push_back({{"apiVersion", "apps/v1"},
                  {"kind", "Deployment"},
                  {"metadata", meta("shop", "d0d0", nullptr)},
                  {"spec", {{"selector", {{"matchLabels", {{"app", "shop"}}}}}}}});
  shop.push_back(
      {{"apiVersion", "apps/v1"},
       {"kind", "ReplicaSet"},
       {"metadata", meta("shop-1", "a1a1", Json::array({owner("apps/v1", "Deployment", "shop", "d0d0", true)}))}});
  // Labelled like the deployment's own replica set but controlled by e0e0. It must not appear
  // among the children of shop.
  shop.push_back(
      {{"apiVersion", "apps/v1"},
       {"kind", "ReplicaSet"},
       {"metadata", meta("shop-other", "a2a2", Json::array({owner("apps/v1", "Deployment", "else", "e0e0", true)}))}});
  // The Node comes first but does not control the pod, so a lookup that simply took the first
  // reference would go the wrong way.
  shop.push_back({{"apiVersion", "v1"},
                  {"kind", "Pod"},
                  {"metadata", meta("shop-1-x", "b1b1",
                                    Json::array({owner("v1", "Node", "n", "1111", false),
                                                 owner("apps/v1", "ReplicaSet", "shop-1", "a1a1", true)}))},
                  {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}}});
  // The uid is that of shop-1 while the version is not a valid one. Matching by uid therefore
  // still finds this pod, whereas following the reference upwards stops.
  shop.push_back(
      {{"apiVersion", "v1"},
       {"kind", "Pod"},
       {"metadata", meta("odd-owner", "b2b2", Json::array({owner("apps/V1", "ReplicaSet", "shop-1", "a1a1", true)}))},
       {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}}});
  // A pod of the other replica set, there to show that log targets are not chosen by label alone.
  shop.push_back({{"apiVersion", "v1"},
                  {"kind", "Pod"},
                  {"metadata", meta("shop-other-x", "b3b3",
                                    Json::array({owner("apps/v1", "ReplicaSet", "shop-other", "a2a2", true)}))},
                  {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}}});
  test_support::write_file(dir / "shop.json", Json{{"kind", "List"}, {"items", shop}}.dump());
  test_support::write_file(dir / "object-events.json", Json{{"kind", "List"}, {"items", events}}.dump());
  // a running container whose followed log writes lines while it is read
  Json chatty = {
      {"apiVersion", "v1"},
      {"kind", "Pod"},
      {"metadata", {{"name", "chatty-0"}, {"namespace", "default"}}},
      {"spec", {{"nodeName", "node-1"}, {"containers", {{{"name", "chatty"}, {"image", "busybox"}}}}}},
      {"status",
       {{"phase", "Running"},
        {"containerStatuses", {{{"name", "chatty"}, {"restartCount", 0}, {"state", {{"running", Json::object()}}}}}}}}};
  test_support::write_file(dir / "chatty.json", chatty.dump());
  // 5000 lines at 50 a chunk make 100 chunks, so the log arrives over many reads instead of in one
  // piece.
  test_support::write_file(dir / "chatty-logs.json", Json{{"kind", "FixtureChattyLogs"},
                                                          {"logs",
                                                           {{{"namespace", "default"},
                                                             {"pod", "chatty-0"},
                                                             {"container", "chatty"},
                                                             {"lines", chatty_lines},
                                                             {"linesPerChunk", 50},
                                                             {"intervalMs", 1}}}}}
                                                         .dump());
  test_support::write_file(dir / "keystore.json", Json{{"kind", "List"}, {"items", Json::array({keystore})}}.dump());
}

/// The standalone fake-apiserver, started for one test and stopped with it.
class FakeApiServerProcess : public test_support::FakeApiServerProcess {
 public:
  FakeApiServerProcess(const std::filesystem::path& fixture, const std::string& kubeconfig_path)
      : test_support::FakeApiServerProcess(QUELMAR_FAKE_APISERVER_BIN, fixture, kubeconfig_path) {}
};

/// Loads the kubeconfig at `path` into the session and makes it the active one.
void load_into(kubernetes::KubeState& kube, const std::string& path, bool active) {
  // A failed assertion returns from this helper alone, not from the test that called it.
  auto entry = kubernetes::load_entry_from_path(path, std::nullopt);
  ASSERT_TRUE(entry) << entry.error().message();
  // The path is the key, and a request that names a kubeconfig source by path finds its entry
  // through the same text.
  test_support::idle_value(kube.entries).insert_or_assign(path, std::move(*entry));
  if (active) test_support::idle_value(kube.active_path) = path;
}

/// The harness (and its runtime) is declared first so it outlives the session: the session's
/// cached clients hold sockets of the harness's io_context.
class ExplorerCommands {
 private:
  // The harness is built with a reference to this registry, so the registry has to be declared
  // before it.
  dispatcher::Registry m_registry;

 public:
  // Runs after the members exist, so the commands can bind to `kube` and `explorer`. A failed
  // registration aborts, since ASSERT macros cannot be used in a constructor.
  ExplorerCommands() {
    auto added = m_registry.add_all(commands(kube, explorer));
    if (!added) std::abort();
    auto objects = m_registry.add_all(object_commands(kube, explorer));
    if (!objects) std::abort();
    auto related = m_registry.add_all(related_commands(kube, explorer));
    if (!related) std::abort();
    auto pod_logs = m_registry.add_all(logs::pod_log_commands(kube, explorer));
    if (!pod_logs) std::abort();
  }
  test_support::Harness harness{m_registry, 3};
  kubernetes::KubeState kube;
  ResourceExplorerState explorer;
};

// Absent optionals are left out of the request, so passing {} for both tests the command's own
// page size and its first page.
Json list_request(const std::string& ns, std::optional<std::uint32_t> page_size, std::optional<std::string> token) {
  Json request = {{"kind", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}, {"plural", "pods"}}}, {"namespace", ns}};
  if (page_size) request["pageSize"] = *page_size;
  if (token) request["continueToken"] = *token;
  return request;
}

// ---- against the standalone fake ---------------------------------------------------------

class LiveExplorer : public ::testing::Test {
 protected:
  // The order matters: the fixture must be on disk before the server starts, and the kubeconfig
  // whose path the server is given is loaded only after it has reported an address.
  void SetUp() override {
    write_fixture(m_dir / "fixture");
    m_process.emplace(m_dir / "fixture", (m_dir / "config").string());
    ASSERT_FALSE(m_process->url().empty()) << "the fake API server did not start";
    load_into(m_commands.kube, (m_dir / "config").string(), true);
  }
  dispatcher::Answer invoke(const std::string& command, const Json& args) {
    return m_commands.harness.invoke(command, args.dump());
  }

  test_support::TempDir m_dir;
  // Optional because the process can start only once SetUp has written its fixture.
  std::optional<FakeApiServerProcess> m_process;
  // Declared last and so destroyed first: the clients close their connections before the server
  // stops and before the directory goes.
  ExplorerCommands m_commands;
};

TEST_F(LiveExplorer, KindsAreListedByCategoryWhileAnAggregatedApiIsDown) {
  // The capture has to exist before the command runs, or the warning checked below would be
  // missed.
  test_support::LogCapture captured{std::string(log_target)};
  auto answer = invoke("resource_explorer_list_kinds", {{"requestId", "kinds-1"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json kinds = Json::parse(answer.json);
  EXPECT_EQ(kinds["truncated"], false);
  std::vector<std::string> order;
  std::set<std::string> categories_seen;
  for (const auto& k : kinds["items"]) {
    // Core kinds have an empty group, which is why they show up as "/Pod" or "/Node" below.
    order.push_back(k["group"].get<std::string>() + "/" + k["kind"].get<std::string>());
    EXPECT_NE(k["group"], "metrics.k8s.io");
    EXPECT_NE(k["group"], "authorization.k8s.io") << "review kinds cannot be listed";
  }
  // The whole order is compared: kinds are grouped by category and sorted by kind name within each
  // run, regardless of their API group. The 18 entries match the count in the debug line below.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "batch/CronJob", "apps/DaemonSet", "apps/Deployment", "batch/Job", "/Pod", "apps/ReplicaSet",
                       "apps/StatefulSet", "/Service", "/ConfigMap", "/Secret", "rbac.authorization.k8s.io/ClusterRole",
                       "rbac.authorization.k8s.io/ClusterRoleBinding", "rbac.authorization.k8s.io/Role",
                       "rbac.authorization.k8s.io/RoleBinding", "/ServiceAccount", "/Event", "/Namespace", "/Node"}));
  // Parsing has sorted the keys, so this pins the fields and values of an entry but not the key
  // order the command wrote.
  EXPECT_EQ(
      json::dump_compact(kinds["items"][0]),
      R"({"category":"Workloads","group":"batch","kind":"CronJob","namespaced":true,"plural":"cronjobs","version":"v1"})");
  bool warned = false;
  for (const auto& line : captured.lines())
    warned =
        warned || (line.level == log::Level::warn && line.message.find("metrics.k8s.io/v1beta1") != std::string::npos);
  EXPECT_TRUE(warned) << "the skipped group version was not named in a warning";
  EXPECT_EQ(captured.count(log::Level::debug, "Resource explorer: discovered 18 kinds"), 1);
}

TEST_F(LiveExplorer, ANamespaceOfAThousandPodsIsPagedToItsLastPage) {
  std::set<std::string> names;
  std::optional<std::string> token;
  std::vector<std::size_t> page_rows;
  // Three pages are expected; the bound of ten ends the test if the command keeps handing out
  // tokens.
  for (int page = 0; page < 10; ++page) {
    auto answer = invoke("resource_explorer_list", {{"request", list_request("bulk", 500, token)},
                                                    {"requestId", "page-" + std::to_string(page)}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json list = Json::parse(answer.json);
    ASSERT_EQ(list["columns"][0]["format"], "name");
    page_rows.push_back(list["rows"].size());
    for (const auto& row : list["rows"]) {
      // Rows add up to 500 + 500 + 50 = 1050. A set of the same size then shows that no pod came
      // twice and none was skipped.
      names.insert(row["name"].get<std::string>());
      EXPECT_EQ(row["namespace"], "bulk");
    }
    if (page == 0) {
      // After the first page 1050 - 500 = 550 pods remain.
      EXPECT_EQ(list["remainingItemCount"], bulk_pods - 500);
    }
    // A null token marks the last page; otherwise the token is passed back unchanged for the next
    // one.
    if (list["continueToken"].is_null()) break;
    token = list["continueToken"].get<std::string>();
  }
  EXPECT_EQ(page_rows, (std::vector<std::size_t>{500, 500, 50}));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(bulk_pods));
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U) << "a finished page kept its request id";
}

TEST_F(LiveExplorer, RefusalsOfTheServerAndOfTheChecks) {
  // The words in `answer` are compared exactly, quotes included, since an error is a JSON string.
  // The bare word forbidden is a marker for the coded error instead.
  struct Case {
    const char* name;
    Json args;
    std::string answer;
  };
  // Expected to pass the check of the token's form and be refused by the server, unlike the token
  // with a line break, which gets another message.
  const std::string expired = digest::base64_encode("expired");
  const std::vector<Case> cases = {
      {"expired token",
       {{"request", list_request("bulk", 100, expired)}, {"requestId", "r1"}},
       R"("This page expired because the list changed on the server. Go back to the first page.")"},
      {"forbidden",
       {{"request", list_request("kube-system", {}, {})}, {"context", "fake-developer"}, {"requestId", "r2"}},
       "forbidden"},
      {"bad namespace", {{"request", list_request("Bulk", {}, {})}, {"requestId", "r3"}}, R"("Invalid namespace")"},
      {"bad token",
       {{"request", list_request("bulk", {}, std::string("a\nb"))}, {"requestId", "r4"}},
       R"("Invalid page token")"},
      {"bad request id",
       {{"request", list_request("bulk", {}, {})}, {"requestId", "r 5"}},
       R"("Invalid RBAC request id")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke("resource_explorer_list", c.args);
    ASSERT_FALSE(answer.ok) << answer.json;
    if (c.answer == "forbidden") {
      // The server words this message, so the test fixes the code and looks just for the word in
      // the text.
      const Json error = Json::parse(answer.json);
      EXPECT_EQ(error["code"], "forbidden");
      EXPECT_NE(error["message"].get<std::string>().find("forbidden"), std::string::npos) << answer.json;
    } else {
      EXPECT_EQ(answer.json, c.answer);
    }
  }
}

// Always names the core group and v1. Tests that need a kind from apps or batch overwrite the
// group afterwards.
Json object_request(const std::string& kind, const std::string& plural, const std::string& ns,
                    const std::string& name) {
  return {{"kind", {{"group", ""}, {"version", "v1"}, {"kind", kind}, {"plural", plural}}},
          {"namespace", ns},
          {"name", name}};
}

// Shows that the redaction covers the object, its YAML and the last-applied annotation, and that a
// value leaves the cluster's Secret solely through the reveal command.
TEST_F(LiveExplorer, ASecretIsShownWithoutItsValuesAndOneKeyIsRevealed) {
  test_support::LogCapture captured{std::string(log_target)};
  struct Case {
    const char* name;
    Json request;
  };
  // the second row names another kind with the Secrets' plural: it reaches the same Secret
  const std::vector<Case> cases = {
      {"by kind", object_request("Secret", "secrets", "default", "keystore")},
      {"by plural under another kind", object_request("X", "secrets", "default", "keystore")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke("resource_explorer_get_object",
                         {{"request", c.request}, {"includeManagedFields", false}, {"requestId", "get-1"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json object = Json::parse(answer.json);
    // Sizes are those of the decoded values: the eight base64 characters MTIzNA== hold the four
    // bytes of 1234.
    EXPECT_EQ(
        object["object"]["data"],
        (Json{{"store.jks", "<redacted: 6 bytes>"}, {"empty", "<redacted: 0 bytes>"}, {"pin", "<redacted: 4 bytes>"}}));
    EXPECT_FALSE(object["object"]["metadata"].contains("managedFields"));
    const std::string yaml = object["yaml"];
    // Searched without the padding, so the value is found wherever it might have been left, in the
    // data or in the copy inside the annotation.
    EXPECT_EQ(yaml.find("MTIzNA"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find("managedFields"), std::string::npos) << yaml;
    EXPECT_NE(yaml.find("<redacted: 6 bytes>"), std::string::npos) << yaml;
    // The data values carry a byte count, so this bare marker has to come from the redacted
    // annotation.
    EXPECT_NE(yaml.find("<redacted>"), std::string::npos) << yaml;
    EXPECT_EQ(yaml.find("apiVersion"), 0U) << yaml;
  }
  // The same read with the flag on, proving that the field was missing above because it was
  // filtered and not because the server had none.
  auto with_fields =
      invoke("resource_explorer_get_object", {{"request", object_request("Secret", "secrets", "default", "keystore")},
                                              {"includeManagedFields", true},
                                              {"requestId", "get-2"}});
  ASSERT_TRUE(with_fields.ok) << with_fields.json;
  EXPECT_EQ(Json::parse(with_fields.json)["object"]["metadata"]["managedFields"][0]["manager"], "kubectl");

  struct Reveal {
    const char* key;
    std::string answer;
  };
  // Bytes that are not valid text give a null text with their length, which keeps them apart from
  // an empty value. PIN differs from pin: keys are case-sensitive.
  for (const auto& r : std::vector<Reveal>{{"pin", R"({"text":"1234","byteLength":4})"},
                                           {"empty", R"({"text":"","byteLength":0})"},
                                           {"store.jks", R"({"text":null,"byteLength":6})"},
                                           {"PIN", R"("Secret key not found")"}}) {
    SCOPED_TRACE(r.key);
    auto answer = invoke("resource_explorer_reveal_secret_key",
                         {{"namespace", "default"}, {"name", "keystore"}, {"key", r.key}, {"requestId", "reveal-1"}});
    // Compares the answer's text without looking at `ok`, so one loop serves the reveals and the
    // refusal.
    EXPECT_EQ(answer.json, r.answer);
  }
  // 1234 was revealed just above, so this would catch the plain value in any captured line.
  for (const auto& line : captured.lines()) EXPECT_EQ(line.message.find("1234"), std::string::npos) << line.message;
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

TEST_F(LiveExplorer, TheEventsOfOneObjectNewestFirst) {
  // Both events of this uid must come back, and the one with uid 0000-bbbb, which has the same pod
  // name, must not.
  auto answer =
      invoke("resource_explorer_list_events", {{"namespace", "default"}, {"uid", "0000-aaaa"}, {"requestId", "ev-1"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json events = Json::parse(answer.json);
  ASSERT_EQ(events.size(), 2U) << answer.json;
  EXPECT_EQ(events[0]["reason"], "Pulled");
  // This event has no lastTimestamp, so the time shown has to come from eventTime, with its
  // fraction kept.
  EXPECT_EQ(events[0]["lastSeen"], "2026-03-01T08:00:01.5Z");
  EXPECT_EQ(events[1]["reason"], "Scheduled");
  auto all_namespaces =
      invoke("resource_explorer_list_events", {{"namespace", nullptr}, {"uid", "0000-bbbb"}, {"requestId", "ev-2"}});
  ASSERT_TRUE(all_namespaces.ok) << all_namespaces.json;
  EXPECT_EQ(Json::parse(all_namespaces.json).size(), 1U);
  auto none = invoke("resource_explorer_list_events", {{"uid", "0000-cccc"}, {"requestId", "ev-3"}});
  EXPECT_EQ(none.json, "[]");
  // A comma separates terms in a field selector, so this uid would add a condition of its own if
  // it were passed on.
  auto refused = invoke("resource_explorer_list_events", {{"uid", "abc,involvedObject.name=x"}, {"requestId", "ev-4"}});
  EXPECT_EQ(refused.json, R"("Invalid uid")");
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

TEST_F(LiveExplorer, RelatedObjectsOfAPodAndOfItsDeployment) {
  test_support::LogCapture captured{std::string(log_target)};
  // The owners are expected from the nearest upwards, replica set and then deployment. The Node
  // that the pod also names is absent because it is not the controller.
  auto pod = invoke("resource_explorer_related",
                    {{"request", object_request("Pod", "pods", "default", "shop-1-x")}, {"requestId", "rel-1"}});
  ASSERT_TRUE(pod.ok) << pod.json;
  const Json pod_related = Json::parse(pod.json);
  // the answer's own text, to see its key order
  EXPECT_NE(
      pod.json.find(
          R"("owners":[{"group":"apps","version":"v1","kind":"ReplicaSet","plural":"replicasets","name":"shop-1","namespace":"default"},)"
          R"({"group":"apps","version":"v1","kind":"Deployment","plural":"deployments","name":"shop","namespace":"default"}])"),
      std::string::npos)
      << pod.json;
  EXPECT_EQ(pod_related["children"], Json::array());
  EXPECT_EQ(pod_related["groups"], Json::array());

  Json deployment = object_request("Deployment", "deployments", "default", "shop");
  // The helper wrote the core group, and Deployments live in apps.
  deployment["kind"]["group"] = "apps";
  auto children = invoke("resource_explorer_related", {{"request", deployment}, {"requestId", "rel-2"}});
  ASSERT_TRUE(children.ok) << children.json;
  const Json deployment_related = Json::parse(children.json);
  // Both replica sets carry the selected label; one child means the owner's uid was compared as
  // well.
  ASSERT_EQ(deployment_related["children"].size(), 1U) << children.json;
  EXPECT_EQ(deployment_related["children"][0]["name"], "shop-1");
  EXPECT_EQ(deployment_related["truncated"], false);

  // an owner reference with a version we would not send ends the chain without a request
  auto odd = invoke("resource_explorer_related",
                    {{"request", object_request("Pod", "pods", "default", "odd-owner")}, {"requestId", "rel-3"}});
  ASSERT_TRUE(odd.ok) << odd.json;
  // The replica set named by the reference is still listed, but its own owner is not looked up, so
  // the chain has one entry where shop-1-x has two.
  EXPECT_EQ(Json::parse(odd.json)["owners"].size(), 1U) << odd.json;
  bool logged = false;
  for (const auto& line : captured.lines()) {
    // rfind from position 0 matches a prefix alone; the rest of the line, which gives the cause,
    // is left open.
    logged = logged || line.message.rfind("Resource explorer: owner lookup stopped: ", 0) == 0;
  }
  EXPECT_TRUE(logged);

  // For a service account the relation runs the other way: pods point to it by name, so they
  // arrive as a titled group and not as children.
  Json account = object_request("ServiceAccount", "serviceaccounts", "default", "deployer");
  auto used_by = invoke("resource_explorer_related", {{"request", account}, {"requestId", "rel-4"}});
  ASSERT_TRUE(used_by.ok) << used_by.json;
  const Json groups = Json::parse(used_by.json)["groups"];
  ASSERT_EQ(groups.size(), 1U) << used_by.json;
  EXPECT_EQ(groups[0]["title"], "Used by pods");
  EXPECT_EQ(groups[0]["items"].size(), 1U) << used_by.json;
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

// Takes kubectl's label selection as the reference. The children sort behind more than a thousand
// other pods, so reading one page of 500 and filtering it would find none.
TEST_F(LiveExplorer, ChildrenInANamespaceOf1216PodsAreThePodsKubectlSelects) {
  struct Case {
    const char* group;
    const char* kind;
    const char* plural;
    const char* name;
    const char* selector;
  };
  // The selectors repeat what the two fixture objects declare and must be changed along with them.
  for (const auto& c : {Case{"apps", "StatefulSet", "statefulsets", "db", "app=db"},
                        Case{"batch", "Job", "jobs", "migrate-db", "batch.kubernetes.io/controller-uid=mj00"}}) {
    SCOPED_TRACE(c.kind);
    Json request = object_request(c.kind, c.plural, "apps", c.name);
    request["kind"]["group"] = c.group;
    auto answer = invoke("resource_explorer_related", {{"request", request}, {"requestId", "rel-apps"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json related = Json::parse(answer.json);
    // Not truncated means the children were found without giving up part of the namespace.
    EXPECT_EQ(related["truncated"], false);
    std::set<std::string> children;
    // kubectl's name output prints pod/NAME, so the prefix is added to make the two sets
    // comparable.
    for (const auto& child : related["children"]) children.insert("pod/" + child["name"].get<std::string>());
    std::set<std::string> selected;
    // Needs kubectl on the machine that runs the tests; it uses the same kubeconfig and so the
    // same fake server.
    std::istringstream lines(test_support::run_command("kubectl --kubeconfig='" + (m_dir / "config").string() +
                                                       "' get pods -n apps -o name -l '" + c.selector + "'"));
    for (std::string line; std::getline(lines, line);) selected.insert(line);
    // Two empty sets would be equal, so a kubectl that failed must not let the comparison pass.
    EXPECT_FALSE(selected.empty());
    EXPECT_EQ(children, selected);
  }
}

// Goes from the deployment through its replica set to the pods and their containers, which is two
// owner steps and not one.
TEST_F(LiveExplorer, LogTargetsOfADeploymentAndOfAPod) {
  Json deployment = object_request("Deployment", "deployments", "default", "shop");
  deployment["kind"]["group"] = "apps";
  auto targets = invoke("resource_explorer_log_targets", {{"request", deployment}, {"requestId", "lt-1"}});
  ASSERT_TRUE(targets.ok) << targets.json;
  const Json answer = Json::parse(targets.json);
  // both pods name shop-1's uid, sorted by name; the other replica set's pods would not count
  ASSERT_EQ(answer["pods"].size(), 2U) << targets.json;
  // Counts although its reference has an invalid version, since its uid is that of shop-1.
  EXPECT_EQ(answer["pods"][0]["name"], "odd-owner");
  EXPECT_EQ(answer["pods"][1]["name"], "shop-1-x");
  EXPECT_EQ(answer["pods"][1]["containers"][0]["name"], "c");
  EXPECT_EQ(answer["truncated"], false);

  auto pod = invoke("resource_explorer_log_targets",
                    {{"request", object_request("Pod", "pods", "default", "odd-owner")}, {"requestId", "lt-2"}});
  ASSERT_TRUE(pod.ok) << pod.json;
  // The shop pods are written without a status, and a missing phase is shown as Unknown.
  EXPECT_EQ(Json::parse(pod.json)["pods"][0]["phase"], "Unknown");

  // A refusal by kind: the message names the kind that was asked for.
  auto service = invoke("resource_explorer_log_targets",
                        {{"request", object_request("Service", "services", "default", "web")}, {"requestId", "lt-3"}});
  EXPECT_EQ(service.json, R"("Logs are not available for Service.")");
  Json no_namespace = object_request("Pod", "pods", "default", "web");
  // The name is valid and the namespace is null, so the message can only be about the namespace.
  no_namespace["namespace"] = nullptr;
  auto cluster_wide = invoke("resource_explorer_log_targets", {{"request", no_namespace}, {"requestId", "lt-4"}});
  EXPECT_EQ(cluster_wide.json, R"("A namespace is required to read logs.")");
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

TEST_F(LiveExplorer, LogSnapshotsAndTheirCodedErrors) {
  // Leaves the container out when none is named, so the cases also cover a request that does not
  // choose one.
  auto request = [](const char* ns, const char* pod, std::optional<std::string> container, bool previous,
                    unsigned tail) {
    Json r = {{"namespace", ns}, {"pod", pod}, {"previous", previous}, {"tailLines", tail}};
    if (container) r["container"] = *container;
    return r;
  };
  // Asks for two lines of a log that holds more. Two lines come back, marked truncated, so the
  // page can offer to load more.
  auto tail = invoke("resource_explorer_pod_logs",
                     {{"request", request("default", "worker-0", "worker", false, 2)}, {"requestId", "log-1"}});
  ASSERT_TRUE(tail.ok) << tail.json;
  const Json snapshot = Json::parse(tail.json);
  ASSERT_EQ(snapshot["lines"].size(), 2U) << tail.json;
  EXPECT_EQ(snapshot["truncated"], true);
  // Looks for the start of a year, which avoids tying the test to the fixture's dates.
  EXPECT_EQ(snapshot["lines"][0].get<std::string>().find("20"), 0U) << "each line starts with its timestamp";

  // The previous run has fewer than 1000 lines, so this snapshot is not truncated.
  auto previous = invoke("resource_explorer_pod_logs",
                         {{"request", request("default", "worker-0", "worker", true, 1000)}, {"requestId", "log-2"}});
  ASSERT_TRUE(previous.ok) << previous.json;
  EXPECT_EQ(Json::parse(previous.json)["truncated"], false);
  // Guards the flag itself: if `previous` were ignored, the answer would again be that of the
  // running container.
  EXPECT_NE(previous.json, tail.json);

  struct Case {
    const char* name;
    Json request;
    std::string code;
  };
  // Both are refusals of the log request that a user may well meet, so the command turns them into
  // codes the page can act on instead of plain text.
  const std::vector<Case> cases = {
      {"still creating", request("default", "cache-6f8d9-pending", std::nullopt, false, 10), "containerNotStarted"},
      {"no previous run", request("default", "worker-0", "metrics", true, 10), "noPreviousRun"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke("resource_explorer_pod_logs", {{"request", c.request}, {"requestId", "log-3"}});
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json)["code"], c.code) << answer.json;
  }
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

TEST_F(LiveExplorer, ObjectReadsThatFail) {
  // As in the list test, two answers are markers: "not found" is searched for in the text and
  // "forbidden" is compared with the code. The others are exact.
  struct Case {
    const char* name;
    std::string command;
    Json args;
    std::string answer;
  };
  // The namespace of 64 letters is one over the Kubernetes limit of 63. The slash in a/b would add
  // a segment to the request path.
  const std::vector<Case> cases = {
      {"missing object",
       "resource_explorer_get_object",
       {{"request", object_request("Pod", "pods", "default", "no-such-pod")},
        {"includeManagedFields", false},
        {"requestId", "o1"}},
       "not found"},
      {"bad name",
       "resource_explorer_get_object",
       {{"request", object_request("Pod", "pods", "default", "a/b")},
        {"includeManagedFields", false},
        {"requestId", "o2"}},
       R"("Invalid resource name")"},
      {"bad namespace",
       "resource_explorer_get_object",
       {{"request", object_request("Pod", "pods", std::string(64, 'a'), "p")},
        {"includeManagedFields", false},
        {"requestId", "o3"}},
       R"("Invalid namespace")"},
      {"empty namespace to reveal",
       "resource_explorer_reveal_secret_key",
       {{"namespace", ""}, {"name", "keystore"}, {"key", "pin"}, {"requestId", "o4"}},
       R"("Invalid namespace")"},
      {"forbidden",
       "resource_explorer_reveal_secret_key",
       {{"namespace", "kube-system"},
        {"name", "keystore"},
        {"key", "pin"},
        {"context", "fake-developer"},
        {"requestId", "o5"}},
       "forbidden"},
  };
  // The reads and the reveal share the loop because their refusals have the same form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = invoke(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer.json;
    if (c.answer == "forbidden") {
      EXPECT_EQ(Json::parse(answer.json)["code"], "forbidden") << answer.json;
    } else if (c.answer == "not found") {
      EXPECT_NE(answer.json.find("not found"), std::string::npos) << answer.json;
    } else {
      EXPECT_EQ(answer.json, c.answer);
    }
  }
  // Failed reads have to free their request ids just as finished ones do.
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

// ---- against the in-process fake ---------------------------------------------------------

/// An in-process fake that serves the fixture, with scripted routes on top.
class InProcessCluster {
 public:
  // The token is part of the kubeconfig's file name, so two clusters can live in one directory
  // without overwriting each other.
  explicit InProcessCluster(const std::filesystem::path& dir, const std::string& token) {
    // A fallback answers what no route claims, so a test scripts just the paths it cares about and
    // gets the fixture for the rest.
    server.set_fallback(fa::FixtureCluster::handler(fa::FixtureCluster::load(QUELMAR_FAKE_FIXTURE_DIR)));
    // system:masters passes every authorization check, so a refusal in these tests does not come
    // from missing rights.
    server.add_token(token, fa::Identity{"admin", {"system:masters"}});
    kubeconfig = (dir / ("config-" + token)).string();
    // The client trusts this server through the CA written here, which belongs to this one
    // instance.
    test_support::write_file(kubeconfig, fa::kubeconfig_json(server.url(), server.ca().cert_pem(), {{"admin", token}}));
  }
  fa::FakeApiServer server;
  std::string kubeconfig;
};

// Keeps the answer to one pod list back behind a gate, which lets a test act while the request is
// surely under way.
class HeldListTest : public ::testing::Test {
 protected:
  HeldListTest() : m_cluster(m_dir.path(), "t0") {
    m_gate = std::make_shared<fa::Gate>();
    // The route owns a share of the gate, so the gate stays valid for as long as the server may
    // use it.
    m_cluster.server.route("GET", "/api/v1/namespaces/held/pods", [gate = m_gate](const fa::RecordedRequest&) {
      fa::Reply reply = fa::Reply::json(R"({"kind":"PodList","items":[]})");
      // The reply is complete but is not sent until the gate is released.
      reply.delay = gate;
      return reply;
    });
    load_into(m_commands.kube, m_cluster.kubeconfig, true);
  }
  // Runs before the members are destroyed, so the server does not shut down with a reply still
  // waiting at the gate.
  ~HeldListTest() override { m_gate->release(); }

  // Invokes on another thread because the call blocks until the list ends. The future's destructor
  // waits for that thread, so a test has to bring the list to an end.
  std::future<dispatcher::Answer> start_list(const std::string& id, std::optional<std::string> context) {
    Json args = {{"request", list_request("held", {}, {})}, {"requestId", id}};
    if (context) args["context"] = *context;
    return std::async(std::launch::async,
                      [this, args] { return m_commands.harness.invoke("resource_explorer_list", args.dump()); });
  }
  // Waits for the first request of any kind; without it a cancel could come before anything was
  // sent.
  bool list_reached_server() { return m_cluster.server.wait_for_requests(1, 10s); }

  test_support::TempDir m_dir;
  InProcessCluster m_cluster;
  std::shared_ptr<fa::Gate> m_gate;
  // Last among the members, so the clients are gone before the server and the directory.
  ExplorerCommands m_commands;
};

TEST_F(HeldListTest, ACancelEndsAHeldListAtOnceAndClosesItsConnection) {
  auto pending = start_list("held-1", std::nullopt);
  ASSERT_TRUE(list_reached_server());
  // Shows that the gate really holds. Otherwise the later answer could be that of a list that
  // simply finished.
  ASSERT_EQ(pending.wait_for(200ms), std::future_status::timeout) << "the held list answered early";
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancel = m_commands.harness.invoke("cancel_resource_explorer_operation", R"({"requestId":"held-1"})");
  EXPECT_TRUE(cancel.ok);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // The bound is generous for slow machines, yet the gate is still closed, so just the cancel can
  // have ended the list.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  EXPECT_EQ(pending.get().json, R"("Request cancelled")");
  // A cancel must also drop the connection; otherwise the client would just ignore an answer the
  // server still works on.
  EXPECT_TRUE(m_cluster.server.wait_for_abandoned(1, 5s)) << "the held request's connection stayed open";
  EXPECT_EQ(m_commands.explorer.control.active_count(), 0U);
}

TEST_F(HeldListTest, AContextSwitchStopsOnlyListsWithoutAContext) {
  // Both requests hang at the same gate, and the context in the arguments is the one difference
  // that matters.
  auto unnamed = start_list("held-unnamed", std::nullopt);
  auto named = start_list("held-named", std::string("fake"));
  ASSERT_TRUE(m_cluster.server.wait_for_requests(2, 10s));
  // Moves the counter directly in place of a real context switch, as the counter is what running
  // requests watch.
  m_commands.kube.change_counter.fetch_add(1);
  ASSERT_EQ(unnamed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(unnamed.get().json, R"("Request context changed")");
  EXPECT_EQ(named.wait_for(300ms), std::future_status::timeout) << "a list naming its context was stopped";
  // Now let the named list finish, to show it was merely held and had stayed usable after the
  // switch.
  m_gate->release();
  ASSERT_EQ(named.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(named.get().ok);
}

TEST(KindsCache, TwoKubeconfigsWithTheSameContextNameKeepTheirOwnKinds) {
  test_support::TempDir dir;
  InProcessCluster a(dir.path(), "ta");
  InProcessCluster b(dir.path(), "tb");
  // Cluster B serves the core group only.
  b.server.route("GET", "/apis", [](const fa::RecordedRequest&) {
    // An empty group list leaves discovery with the core API, which makes the two clusters easy to
    // tell apart.
    return fa::Reply::json(R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
  });
  ExplorerCommands commands;
  // Cluster A is the active one. Cluster B is merely loaded, so it can be reached just by naming
  // its path.
  load_into(commands.kube, a.kubeconfig, true);
  load_into(commands.kube, b.kubeconfig, false);

  // The context is called fake in both kubeconfigs, so the path is the one thing that can keep the
  // cache entries apart.
  auto kinds_of = [&](const std::string& kubeconfig, const std::string& id) {
    Json args = {
        {"context", "fake"}, {"kubeconfigSource", {{"type", "native"}, {"path", kubeconfig}}}, {"requestId", id}};
    auto answer = commands.harness.invoke("resource_explorer_list_kinds", args.dump());
    EXPECT_TRUE(answer.ok) << answer.json;
    const Json kinds = Json::parse(answer.json);
    std::set<std::string> groups;
    for (const auto& k : kinds["items"]) groups.insert(k["group"].get<std::string>());
    return groups;
  };
  EXPECT_TRUE(kinds_of(a.kubeconfig, "a1").contains("apps"));
  // The empty string is the core group. Any further group here would have come from A's entry.
  EXPECT_EQ(kinds_of(b.kubeconfig, "b1"), std::set<std::string>{""}) << "panel B was shown cluster A's kinds";

  // Within a minute and without a switch, each answers from its own entry.
  a.server.clear_requests();
  // The request log was cleared just before, so an empty log afterwards proves that the answer
  // came from the cache.
  EXPECT_TRUE(kinds_of(a.kubeconfig, "a2").contains("apps"));
  EXPECT_TRUE(a.server.requests().empty()) << "a cached catalogue was discovered again";
  // A switch (the counter moves) makes every entry stale.
  commands.kube.change_counter.fetch_add(1);
  EXPECT_TRUE(kinds_of(a.kubeconfig, "a3").contains("apps"));
  // Had the entry survived the counter's move, the log would still be empty here.
  EXPECT_FALSE(a.server.requests().empty());
}

TEST(KindsCache, EntriesAgeOutAfterAMinuteAndTheOldestMakesRoom) {
  test_support::TempDir dir;
  InProcessCluster cluster(dir.path(), "t0");
  ExplorerCommands commands;
  load_into(commands.kube, cluster.kubeconfig, true);
  // The ages are counted back from this one moment, so the entries differ by exactly the given
  // times.
  const auto now = std::chrono::steady_clock::now();
  auto fill = [&](std::vector<std::pair<std::string, std::chrono::milliseconds>> ages) {
    // Takes the cache's own mutex, because commands reach the cache from the harness's threads.
    std::lock_guard lock(commands.explorer.kinds_cache_mutex);
    commands.explorer.kinds_cache.clear();
    for (const auto& [key, age] : ages) commands.explorer.kinds_cache[key] = CachedKinds{{}, false, now - age};
  };
  // Returns a copy of the keys, so the expectations run without the lock and a following command
  // cannot block on it.
  auto keys = [&] {
    std::lock_guard lock(commands.explorer.kinds_cache_mutex);
    std::set<std::string> out;
    for (const auto& [key, entry] : commands.explorer.kinds_cache) out.insert(key);
    return out;
  };
  auto list_kinds = [&](const std::string& id) {
    auto answer = commands.harness.invoke("resource_explorer_list_kinds", Json{{"requestId", id}}.dump());
    EXPECT_TRUE(answer.ok) << answer.json;
  };

  // An entry stored 59.5 s ago is still good (ages count in whole seconds); one stored 60 s ago is swept.
  fill({{"fresh", 59500ms}, {"stale", 60000ms}});
  // None of the filled keys belongs to the real kubeconfig, so this call has to discover and store
  // an entry. The sweep is seen as part of that.
  list_kinds("k1");
  std::set<std::string> after = keys();
  EXPECT_TRUE(after.contains("fresh"));
  EXPECT_FALSE(after.contains("stale"));
  // What remains is the fresh entry and the newly stored one. The half second below the limit is
  // the time the call has before "fresh" turns 60 s old as well.
  EXPECT_EQ(after.size(), 2U);

  // With 16 entries held, a new one evicts the one stored first, not the last read.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> sixteen;
  // k0 is 1 s old and k15 is 16 s old. All are far below a minute, so the sweep cannot make room
  // and the limit on the number has to.
  for (int i = 0; i < 16; ++i) sixteen.emplace_back("k" + std::to_string(i), std::chrono::milliseconds{1000 * (i + 1)});
  fill(sixteen);
  // Entries made stale by the counter are not removed by it: k0 is still expected in the map
  // below.
  commands.kube.change_counter.fetch_add(1);
  // This k2 is a request id and has nothing to do with the cache key k2.
  list_kinds("k2");
  after = keys();
  // The new entry would be the seventeenth; k15 leaves and the count stays at 16.
  EXPECT_EQ(after.size(), 16U);
  EXPECT_FALSE(after.contains("k15")) << "the oldest entry was kept";
  EXPECT_TRUE(after.contains("k0"));
}

// ---- followed logs -----------------------------------------------------------------------

Json log_request(const std::string& pod, std::optional<std::string> container = std::nullopt) {
  // Without a container the request leaves the choice to the server, which suits pods that have
  // just one.
  Json r = {{"namespace", "default"}, {"pod", pod}, {"previous", false}, {"tailLines", 100}};
  if (container) r["container"] = *container;
  return r;
}

/// The events a followed log sent: its lines in order, the sizes of its lines events, and
/// the reasons of its ended events.
struct FollowedEvents {
  std::vector<std::string> lines;
  std::vector<std::size_t> batches;
  std::vector<std::string> ended;
  // Starts true and stays so when no ended event came, so it says something only together with a
  // check of `ended`.
  bool ended_last = true;
};

// Sorts the raw channel messages into one record. Line order is kept across events, while the
// batch sizes keep where one event stopped and the next began.
FollowedEvents events_of(const std::vector<Json>& messages) {
  FollowedEvents out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (m["type"] == "lines") {
      out.batches.push_back(m["lines"].size());
      for (const auto& line : m["lines"]) out.lines.push_back(line.get<std::string>());
    } else {
      // Any type besides lines has to be ended; an unknown one is reported with its full text.
      EXPECT_EQ(m["type"], "ended") << m.dump();
      out.ended.push_back(m["reason"].get<std::string>());
      // One ended event before the last message makes this false for good, so a second ended event
      // or lines after the end are both noticed.
      out.ended_last = out.ended_last && i + 1 == messages.size();
    }
  }
  return out;
}

// Runs follow commands against the in-process server, with helpers to feed a log, script its pod
// and read what reached the page's channel.
class FollowedLogTest : public ::testing::Test {
 protected:
  FollowedLogTest() : m_cluster(m_dir.path(), "t0") { load_into(m_commands.kube, m_cluster.kubeconfig, true); }

  std::future<dispatcher::Answer> follow(const std::string& id, const Json& request, std::uint32_t channel) {
    // The arguments become text before the thread starts, so the caller's request may change or go
    // away while the command runs.
    const std::string args =
        Json{{"request", request}, {"streamId", id}, {"onEvent", test_support::Harness::channel_value(channel)}}.dump();
    return std::async(std::launch::async,
                      [this, args] { return m_commands.harness.invoke("resource_explorer_follow_pod_logs", args); });
  }
  /// Follows to the end and answers the events; the command must answer null.
  FollowedEvents follow_to_end(const std::string& id, const Json& request, std::uint32_t channel) {
    auto answer = follow(id, request, channel);
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; on a timeout
    // the next line goes on waiting.
    EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(answer.get().json, "null");
    // Read after the command has answered, at which point no more events are to come.
    return events_of(m_commands.harness.channel_messages(channel));
  }
  /// The messages of `channel` once it holds at least `count`.
  std::vector<Json> wait_messages(std::uint32_t channel, std::size_t count) {
    // On a timeout it returns what has arrived, so the caller's comparison fails and shows the
    // incomplete messages.
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto messages = m_commands.harness.channel_messages(channel);
      if (messages.size() >= count || std::chrono::steady_clock::now() > until) return messages;
      std::this_thread::sleep_for(5ms);
    }
  }
  /// The log of `pod` answered with a body the test feeds.
  std::shared_ptr<fa::ChunkFeed> fed_log(const std::string& pod) {
    // The test and the route share the feed. What the test pushes goes out while the request is
    // open, and the body ends when the feed is closed or reset.
    auto feed = std::make_shared<fa::ChunkFeed>();
    m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/" + pod + "/log",
                           [feed](const fa::RecordedRequest&) {
                             fa::Reply reply = fa::Reply::text("");
                             reply.stream = feed;
                             return reply;
                           });
    return feed;
  }
  // Takes the pod by value and writes the name into the copy, so one template can be served under
  // several names.
  void serve_pod(const std::string& name, Json pod) {
    pod["metadata"]["name"] = name;
    m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/" + name,
                           [text = pod.dump()](const fa::RecordedRequest&) { return fa::Reply::json(text); });
  }
  std::vector<std::string> log_targets() {
    std::vector<std::string> out;
    // The path is tested without its query, but the full target is collected, so that a test can
    // compare the query too.
    for (const auto& r : m_cluster.server.requests())
      if (r.path.ends_with("/log")) out.push_back(r.target);
    return out;
  }

  test_support::TempDir m_dir;
  InProcessCluster m_cluster;
  ExplorerCommands m_commands;
};

/// A pod whose one container "c" runs.
Json running_pod() {
  // Holds just what the reason for an ended log is decided from; tests change single fields of a
  // copy to get the other states.
  return {{"spec", {{"containers", {{{"name", "c"}}}}}},
          {"status",
           {{"containerStatuses", {{{"name", "c"}, {"restartCount", 0}, {"state", {{"running", Json::object()}}}}}}}}};
}

// Both ends are included: numbered(1, 450) gives 450 lines, l1 to l450.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("l" + std::to_string(i));
  return out;
}

// Ends each line with a line feed, the last one too, so nothing is left waiting as an unfinished
// line.
std::string as_text(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(FollowedLogTest, LinesComeInFullBatchesAtOnceAndTheRestAfterTheFlushDelay) {
  auto feed = fed_log("web-0");
  serve_pod("web-0", running_pod());
  auto answer = follow("s1", log_request("web-0"), 1);
  // The log request must be open before lines are pushed, so that they arrive as live output.
  ASSERT_TRUE(m_cluster.server.wait_for_requests(1, 10s));
  // 450 lines fill two batches of 200 at once and leave 50, too few for a batch of their own.
  feed->push(as_text(numbered(1, 450)));
  // the stream stays open: the last 50 can only come from the flush delay
  auto first = events_of(wait_messages(1, 3));
  EXPECT_EQ(first.batches, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(first.lines, numbered(1, 450));
  // a read that waited across a flush still delivers; a character cut between two chunks
  // arrives whole, CR LF loses its CR, a bad byte becomes U+FFFD, the unfinished line comes last
  feed->push("caf\xc3");
  // The first byte continues the character begun in the push before. The last text has no line
  // feed and is delivered just because the body ends.
  feed->push("\xa9\r\nbad \xff\nno newline");
  feed->close();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get().json, "null");
  const auto all = events_of(m_commands.harness.channel_messages(1));
  // The first 450 lines plus the three from the second part.
  ASSERT_EQ(all.lines.size(), 453U);
  EXPECT_EQ(std::vector<std::string>(all.lines.begin() + 450, all.lines.end()),
            (std::vector<std::string>{"caf\u00e9", "bad \uFFFD", "no newline"}));
  EXPECT_EQ(all.ended, std::vector<std::string>{"stream closed"}) << "the container still runs";
  EXPECT_TRUE(all.ended_last);
  const auto targets = log_targets();
  // One request for the whole stream: neither the flush nor the end of the body may open the log
  // again.
  ASSERT_EQ(targets.size(), 1U);
  EXPECT_EQ(targets[0], "/api/v1/namespaces/default/pods/web-0/log?follow=true&tailLines=100&timestamps=true");
}

// A text of `bytes` bytes that mixes one-, two-, three- and four-byte characters and a CR,
// so a piece cut inside a character or before a CRLF's LF would show.
std::string mixed_text(std::size_t bytes, char tag) {
  // The result has exactly the requested length: the tag, whole repeats of the pattern, then z as
  // filler. A character of the pattern is thus never cut by the generator itself. The length must
  // be at least 1 for the tag.
  static constexpr std::string_view pattern = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\r<b>&\x1b]52;c;eA==\x07";
  std::string out(1, tag);
  while (out.size() + pattern.size() <= bytes) out += pattern;
  out.append(bytes - out.size(), 'z');
  return out;
}

// The lines of a followed log as the page puts them together: the last line of an event
// marked partial goes on in the first line of the next one.
std::vector<std::string> joined_lines(const std::vector<Json>& messages, std::vector<std::size_t>* parts = nullptr) {
  std::vector<std::string> out;
  bool open = false;
  for (const auto& m : messages) {
    if (m["type"] != "lines") continue;
    for (const auto& line : m["lines"]) {
      // A pending piece is continued by the first line of the event and by no other, since the
      // flag is cleared right after it.
      if (open) {
        out.back() += line.get<std::string>();
        ++parts->back();
      } else {
        out.push_back(line.get<std::string>());
        if (parts) parts->push_back(1);
      }
      open = false;
    }
    // The mark belongs to the event as a whole and so applies to its last line. Ended events were
    // skipped above and leave it alone.
    open = m.value("partial", false);
  }
  return out;
}

TEST_F(FollowedLogTest, LongLinesArriveWholeAndAMegabyteLineInPiecesThatJoinBack) {
  auto feed = fed_log("web-0");
  serve_pod("web-0", running_pod());
  auto answer = follow("big", log_request("web-0"), 1);
  ASSERT_TRUE(m_cluster.server.wait_for_requests(1, 10s));
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  // Long for a line but far below 1 MiB, so it has to arrive in one piece.
  const std::string json_line = mixed_text(70 * 1000, 'j');
  // 1,572,864 bytes: one piece of about 1 MiB and a rest of about half that.
  const std::string huge_line = mixed_text(mebibyte * 3 / 2, 'h');
  // With its CR the line is exactly 1,048,576 bytes. It tests the edge where the text waiting
  // reaches the limit while its line feed is still to come.
  const std::string crlf_line = mixed_text(mebibyte - 1, 'c') + "\r";  // a CRLF line of 1 MiB
  // written in uneven pieces, as a busy container does
  std::string body = "first\n" + json_line + "\n" + huge_line + "\n" + crlf_line + "\nlast";
  // The position advances by the old step before the new one is computed. The steps begin 7000,
  // 21001, 13004, so the cuts fall at changing places inside lines and characters.
  for (std::size_t at = 0, step = 7000; at < body.size(); at += step, step = step * 3 % 50000 + 1)
    feed->push(body.substr(at, step));
  feed->close();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  const auto messages = m_commands.harness.channel_messages(1);
  std::vector<std::size_t> parts;
  const auto lines = joined_lines(messages, &parts);
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "first");
  // Compared through EXPECT_TRUE so that a failure prints a size and not the whole text.
  EXPECT_TRUE(lines[1] == json_line) << "the 70 KB line is whole: " << lines[1].size() << " bytes";
  EXPECT_TRUE(lines[2] == huge_line) << "the 1.5 MiB line joins back: " << lines[2].size() << " bytes";
  EXPECT_TRUE(lines[3] == crlf_line.substr(0, crlf_line.size() - 1)) << "its CRLF still loses the CR";
  EXPECT_EQ(lines[4], "last");
  EXPECT_EQ(parts[1], 1U);
  // More parts would mean pieces cut too early, and a single one that the limit was not applied.
  EXPECT_EQ(parts[2], 2U) << "1 MiB and the rest";
  for (const auto& m : messages) {
    // Escaping makes the JSON longer than the lines themselves, hence a bound of 3 MiB for the
    // message.
    EXPECT_LE(m.dump().size(), 3 * mebibyte) << "a message holds at most 1 MiB of lines and one line";
    if (!m.value("partial", false)) continue;
    const std::string piece = m["lines"].back().get<std::string>();
    // A piece may be up to four bytes short of 1 MiB, which leaves room to move the cut in front
    // of a multi-byte character.
    EXPECT_GE(piece.size(), mebibyte - 4) << "a piece is cut only once 1 MiB waits";
  }
  EXPECT_EQ(events_of(messages).ended, std::vector<std::string>{"stream closed"});
}

// A log that ends does not say why, so the command reads the pod afterwards and derives the reason
// from its state. The table covers one pod state or failed request per row.
TEST_F(FollowedLogTest, TheEndedEventSaysWhyTheLogEnded) {
  const Json running = running_pod();
  Json exited = running;
  // The states are exclusive, so the whole state is replaced and `running` does not remain beside
  // `terminated`.
  exited["status"]["containerStatuses"][0]["state"] = {{"terminated", {{"exitCode", 0}}}};
  Json crash_looping = running;
  // A container waiting for its next start has ended its last run, so this counts as exited
  // although no terminated state is present.
  crash_looping["status"]["containerStatuses"][0]["state"] = {{"waiting", {{"reason", "CrashLoopBackOff"}}}};
  crash_looping["status"]["containerStatuses"][0]["restartCount"] = 3;
  Json deleting = running;
  // The container still runs in this pod, so the row shows that a deletion outranks the
  // container's state.
  deleting["metadata"]["deletionTimestamp"] = "2026-12-19T08:00:00Z";
  Json two = running;
  // With two containers and none named in the request, there is no telling whose log it was, and
  // the neutral reason is expected.
  two["spec"]["containers"].push_back({{"name", "d"}});
  struct Case {
    const char* pod;
    std::optional<Json> object;  // none: the fixture's own pod, or no pod at all
    const char* body;            // none: the fixture's own log
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"p-exited", exited, "last words\n", "container exited"},
      {"p-looping", crash_looping, "boom\n", "container exited"},
      {"p-running", running, "still here\n", "stream closed"},
      {"p-deleting", deleting, "bye\n", "pod deleted"},
      {"p-two", two, "which one\n", "stream closed"},
      {"p-gone", std::nullopt, "was here\n", "pod deleted"},  // the pod read finds nothing
      {"no-such-pod", std::nullopt, nullptr, "pod deleted"},  // the log request itself is 404
      {"cache-6f8d9-pending", std::nullopt, nullptr,
       "container \"redis\" in pod \"cache-6f8d9-pending\" is waiting to start: ContainerCreating"},
  };
  // Raised before use, so the cases write to channels 11 and up and cannot read each other's
  // events.
  std::uint32_t channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pod);
    // The routes go in before the follow starts; whatever is not scripted here is answered by the
    // fixture.
    if (c.object) serve_pod(c.pod, *c.object);
    if (c.body != nullptr) {
      m_cluster.server.route(
          "GET", std::string("/api/v1/namespaces/default/pods/") + c.pod + "/log",
          [body = std::string(c.body)](const fa::RecordedRequest&) { return fa::Reply::text(body); });
    }
    if (std::string(c.pod) == "p-gone") {
      // A scripted 404 puts the loss of the pod after its log was read, while the log request
      // itself still succeeds.
      m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/p-gone", [](const fa::RecordedRequest&) {
        return fa::Reply::status_error(404, "NotFound", "pods \"p-gone\" not found");
      });
    }
    const auto events = follow_to_end(std::string("r-") + c.pod, log_request(c.pod), ++channel);
    EXPECT_EQ(events.ended, std::vector<std::string>{c.reason});
    EXPECT_TRUE(events.ended_last);
    // The rows without a body are those whose log never opened, and they must deliver a reason but
    // no lines.
    EXPECT_EQ(events.lines.empty(), c.body == nullptr);
  }
}

// Breaks the connection in the middle of a line and checks that the text already received is not
// lost.
TEST_F(FollowedLogTest, ABrokenBodySendsItsLinesThenTheFailure) {
  auto feed = fed_log("web-0");
  auto answer = follow("s1", log_request("web-0"), 1);
  ASSERT_TRUE(m_cluster.server.wait_for_requests(1, 10s));
  feed->push("one\ntwo");
  // "two" has no line feed yet, so just the first line may be sent so far.
  ASSERT_EQ(events_of(wait_messages(1, 1)).lines, std::vector<std::string>{"one"});
  // Resets the connection instead of ending the body properly, which the client sees as an error
  // and not as the end of the log.
  feed->reset();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const auto events = events_of(m_commands.harness.channel_messages(1));
  EXPECT_EQ(events.lines, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(events.ended.size(), 1U);
  // The text is the client's own error and may vary, so the test rules out the fixed reasons and
  // an empty one.
  EXPECT_NE(events.ended[0], "stream closed");
  EXPECT_NE(events.ended[0], "cancelled");
  EXPECT_FALSE(events.ended[0].empty());
}

// The log ends at once while the read of the pod hangs. The reason must then be the neutral one,
// and the page must not wait for ever.
TEST_F(FollowedLogTest, APodReadPastThreeSecondsEndsAsStreamClosed) {
  auto gate = std::make_shared<fa::Gate>();
  m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/slow-0/log",
                         [](const fa::RecordedRequest&) { return fa::Reply::text("a\n"); });
  m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/slow-0", [gate](const fa::RecordedRequest&) {
    fa::Reply reply = fa::Reply::json(R"({"kind":"Pod","metadata":{"name":"slow-0"}})");
    reply.delay = gate;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  const auto events = follow_to_end("slow", log_request("slow-0"), 1);
  // Opened after the stream has ended, so the pod's answer cannot have played a part in the
  // reason.
  gate->release();
  EXPECT_EQ(events.ended, std::vector<std::string>{"stream closed"});
  // A shorter time would mean that the pod was not waited for at all.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(FollowedLogTest, CancelsEndTheStreamInEveryPhase) {
  // before it registers: no request at all, and the id is consumed
  ASSERT_TRUE(m_commands.harness.invoke("cancel_pod_log_stream", R"({"streamId":"early"})").ok);
  const auto early = follow_to_end("early", log_request("web-0"), 1);
  // The cancel came first and was remembered, so the stream ends the moment it registers.
  EXPECT_EQ(early.ended, std::vector<std::string>{"cancelled"});
  EXPECT_TRUE(early.lines.empty());
  EXPECT_TRUE(m_cluster.server.requests().empty());

  // A moment in a stream's life, recognised by the request that marks its beginning.
  struct Phase {
    const char* name;
    const char* wait_path;  // the request the stream must have sent before the cancel
  };
  auto log_gate = std::make_shared<fa::Gate>();
  auto pod_gate = std::make_shared<fa::Gate>();
  // The answer never starts, so the cancel has to interrupt the wait for the response itself.
  m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/held-0/log", [log_gate](const fa::RecordedRequest&) {
    fa::Reply reply = fa::Reply::text("never\n");
    reply.delay = log_gate;
    return reply;
  });
  // This log is complete at once, which moves the stream on to the pod read, and that one is held.
  m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/lookup-0/log",
                         [](const fa::RecordedRequest&) { return fa::Reply::text("done\n"); });
  m_cluster.server.route("GET", "/api/v1/namespaces/default/pods/lookup-0", [pod_gate](const fa::RecordedRequest&) {
    fa::Reply reply = fa::Reply::json(R"({"kind":"Pod"})");
    reply.delay = pod_gate;
    return reply;
  });
  // Nothing is pushed to this feed, so the stream sits in a read of an open body.
  auto feed = fed_log("open-0");
  const std::vector<std::pair<Phase, std::string>> phases = {
      {{"log request held", "/api/v1/namespaces/default/pods/held-0/log"}, "held-0"},
      {{"reading an open body", "/api/v1/namespaces/default/pods/open-0/log"}, "open-0"},
      {{"pod read after the end", "/api/v1/namespaces/default/pods/lookup-0"}, "lookup-0"},
  };
  std::uint32_t channel = 1;
  for (const auto& [phase, pod] : phases) {
    SCOPED_TRACE(phase.name);
    // Requests of the phase before must not count as the one waited for now.
    m_cluster.server.clear_requests();
    ++channel;
    auto answer = follow("s-" + pod, log_request(pod), channel);
    bool sent = false;
    for (int i = 0; i < 1000 && !sent; ++i) {
      // The exact path matters for lookup-0, whose log request comes first and must not be taken
      // for the pod read.
      for (const auto& r : m_cluster.server.requests()) sent = sent || r.path == phase.wait_path;
      if (!sent) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent);
    // Makes sure the phase is really held; a stream already over would make the cancel
    // meaningless.
    ASSERT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "the stream ended before its cancel";
    ASSERT_TRUE(m_commands.harness.invoke("cancel_pod_log_stream", Json{{"streamId", "s-" + pod}}.dump()).ok);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get().json, "null");
    const auto events = events_of(m_commands.harness.channel_messages(channel));
    EXPECT_EQ(events.ended, std::vector<std::string>{"cancelled"});
    // the id is free again: a new stream with it registers (and is cancelled at once, by a
    // cancel that is remembered because nothing is open under the id)
    ASSERT_TRUE(m_commands.harness.invoke("cancel_pod_log_stream", Json{{"streamId", "s-" + pod}}.dump()).ok);
    // Channels from 102 on keep this second stream's events apart from those of channels 2 to 4.
    EXPECT_EQ(follow_to_end("s-" + pod, log_request(pod), 100 + channel).ended, std::vector<std::string>{"cancelled"});
  }
  EXPECT_TRUE(m_cluster.server.wait_for_abandoned(1, 5s)) << "the cancelled body kept its connection";
  // Releases the held replies before the test ends, so the server is not left with waiting
  // answers.
  log_gate->release();
  pod_gate->release();
}

TEST_F(FollowedLogTest, APageThatWentAwayEndsTheStreamAtItsNextLines) {
  auto feed = fed_log("web-0");
  auto answer = follow("gone", log_request("web-0"), 1);
  ASSERT_TRUE(m_cluster.server.wait_for_requests(1, 10s));
  feed->push("seen\n");
  ASSERT_EQ(wait_messages(1, 1).size(), 1U);
  // Stands for a page that was closed or reloaded. The stream has no notice of this until it tries
  // to send.
  m_commands.harness.close_channel(1);
  // The attempt to deliver this line is what ends the stream, so without it the command would go
  // on waiting.
  feed->push("unseen\n");
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get().json, "null");
  // The channel keeps what it received before it was closed, and the later line must not be there.
  EXPECT_EQ(events_of(m_commands.harness.channel_messages(1)).lines, std::vector<std::string>{"seen"});
  // the id is free again
  auto again = follow("gone", log_request("web-0"), 2);
  // A refused id would answer at once; still being open after 300 ms shows that it was accepted.
  ASSERT_EQ(again.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(m_commands.harness.invoke("cancel_pod_log_stream", R"({"streamId":"gone"})").ok);
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
}

// A refusal is an error of the command itself, whereas a stream that started and failed answers
// null and gives its reason as an event.
TEST_F(FollowedLogTest, RefusalsFailTheCommandAndSendNothing) {
  fed_log("web-0");
  // Stays open through the whole table, so that its id is taken and its survival can be checked at
  // the end.
  auto open = follow("taken", log_request("web-0"), 1);
  ASSERT_TRUE(m_cluster.server.wait_for_requests(1, 10s));
  Json bad_namespace = log_request("web-0");
  bad_namespace["namespace"] = "Default";
  Json bad_lines = log_request("web-0");
  // Zero lines is just below the smallest valid number.
  bad_lines["tailLines"] = 0;
  struct Case {
    const char* name;
    const char* id;
    Json request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"id in use", "taken", log_request("web-0"), R"("A log stream with this id is already open.")"},
      {"bad id", "a.b", log_request("web-0"), R"("Invalid log stream id")"},
      {"empty id", "", log_request("web-0"), R"("Invalid log stream id")"},
      {"bad namespace", "x1", bad_namespace, R"("Invalid namespace")"},
      {"no lines", "x2", bad_lines, R"("Invalid number of log lines")"},
  };
  std::uint32_t channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = follow(c.id, c.request, ++channel);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().json, c.answer);
    // The page must not get an ended event for a stream that never began.
    EXPECT_TRUE(m_commands.harness.channel_messages(channel).empty());
  }
  // Without a channel there is nowhere to send events, so the command fails although the rest of
  // the request is valid.
  auto no_channel = m_commands.harness.invoke("resource_explorer_follow_pod_logs",
                                              Json{{"request", log_request("web-0")}, {"streamId", "x3"}}.dump());
  EXPECT_FALSE(no_channel.ok);
  EXPECT_EQ(open.wait_for(100ms), std::future_status::timeout) << "a refused duplicate stopped the open stream";
  // The open stream has to be cancelled before its future is destroyed, because that destructor
  // waits for the command.
  ASSERT_TRUE(m_commands.harness.invoke("cancel_pod_log_stream", R"({"streamId":"taken"})").ok);
  ASSERT_EQ(open.wait_for(5s), std::future_status::ready);
}

// With no kubeconfig loaded no client can be made. This happens after the stream is accepted, so
// the command answers null and the cause arrives as an ended event.
TEST(FollowedLog, WithoutAKubeconfigTheClientErrorIsTheReason) {
  ExplorerCommands commands;
  const std::string args =
      Json{{"request", log_request("web-0")}, {"streamId", "s1"}, {"onEvent", test_support::Harness::channel_value(1)}}
          .dump();
  EXPECT_EQ(commands.harness.invoke("resource_explorer_follow_pod_logs", args).json, "null");
  const auto events = events_of(commands.harness.channel_messages(1));
  ASSERT_EQ(events.ended.size(), 1U);
  EXPECT_FALSE(events.ended[0].empty());
  // A missing client must not look as if the user had stopped the log.
  EXPECT_NE(events.ended[0], "cancelled");
}

// Follows a log produced by the separate server process, so the lines come over a real connection
// while they are being written.
TEST_F(LiveExplorer, AChattyContainerIsFollowedToItsEnd) {
  const std::string args = Json{
      {"request", log_request("chatty-0", std::string("chatty"))},
      {"streamId", "chatty"},
      {"onEvent", test_support::Harness::channel_value(
                      1)}}.dump();
  auto answer = m_commands.harness.invoke("resource_explorer_follow_pod_logs", args);
  EXPECT_EQ(answer.json, "null");
  const auto messages = m_commands.harness.channel_messages(1);
  const auto events = events_of(messages);
  // Checked before the loop, which indexes the lines up to this count.
  ASSERT_EQ(events.lines.size(), static_cast<std::size_t>(chatty_lines));
  // Samples six lines, at the indexes 0, 997, 1994, 2991, 3988 and 4985, enough to notice a loss
  // or a swap in between.
  for (int i = 0; i < chatty_lines; i += 997) {
    const std::string& line = events.lines[static_cast<std::size_t>(i)];
    EXPECT_NE(line.find(" line " + std::to_string(i + 1) + " of "), std::string::npos) << line;
    // The date, the T and the time take 19 characters and the fraction with its point 7, which
    // puts the Z at index 26.
    EXPECT_EQ(line.find("Z line "), 26U) << "each line starts with its timestamp: " << line;
  }
  for (auto size : events.batches) EXPECT_LE(size, logs::batch_lines);
  // The fixture's pod still reports its container as running, so the end of the log is not taken
  // for an exit.
  EXPECT_EQ(events.ended, std::vector<std::string>{"stream closed"});
  EXPECT_TRUE(events.ended_last);
}

}  // namespace
}  // namespace quelmar::resource_explorer
