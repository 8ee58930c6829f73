// The RBAC viewer's commands against the in-process fake API server: the fixture cluster
// answers what no route scripts, and the server's record shows what was sent and when.
#include "rbac/rbac.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster.hpp"
#include "kubernetes/kubernetes.hpp"
#include "rbac/matrix.hpp"
#include "rbac/who_can.hpp"
#include "server.hpp"
#include "testing/command_harness.hpp"
#include "testing/idle_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/test_support.hpp"

namespace quelmar::rbac {
namespace {

namespace fa = fake_apiserver;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The list across namespaces: a command called with a namespace asks another path, so a route
// scripted here serves only calls without one.
constexpr const char* roles_path = "/apis/rbac.authorization.k8s.io/v1/roles";
constexpr const char* reviews_path = "/apis/authorization.k8s.io/v1/subjectaccessreviews";

/// Commands bound to their states. The harness goes first so its runtime outlives the
/// session's cached clients.
class RbacCommands {
 private:
  dispatcher::Registry m_registry;

 public:
  // The commands keep working on the members below, and the three sets share one KubeState and one
  // RbacState. That sharing lets cancel_rbac_operation stop an operation that another set started.
  RbacCommands() {
    if (!m_registry.add_all(commands(kube, state)) || !m_registry.add_all(who_can_commands(kube, state)) ||
        !m_registry.add_all(matrix::matrix_commands(kube, state))) {
      // A constructor cannot use gtest's ASSERT macros, so a failed registration ends the process.
      std::abort();
    }
  }
  test_support::Harness harness{m_registry, 3};
  kubernetes::KubeState kube;
  RbacState state;
};

/// A fake API server with the fixture cluster (plus `extra` objects) behind its routes, and
/// a session whose active kubeconfig is its admin.
class InProcessRbac : public ::testing::Test {
 protected:
  void SetUp() override { start(Json::array()); }

  // Separate from SetUp so that a derived fixture can start with more objects. The extra file has
  // to be written before the cluster is loaded from the directory, and the session entry comes
  // last because the kubeconfig needs the server's URL and certificate.
  void start(const Json& extra) {
    std::filesystem::copy(QUELMAR_FAKE_FIXTURE_DIR, m_dir / "fixture", std::filesystem::copy_options::recursive);
    test_support::write_file(m_dir / "fixture" / "extra.json", Json{{"kind", "List"}, {"items", extra}}.dump());
    m_cluster = fa::FixtureCluster::load(m_dir / "fixture");
    // The fallback answers what no route covers, so a test scripts just the paths it is about and
    // gets the fixture's data for the rest.
    m_server.set_fallback(fa::FixtureCluster::handler(m_cluster));
    // Two identities with different rights: the group system:masters may do what the scans need,
    // developer may not.
    m_server.add_token("admin-token", fa::Identity{"admin", {"system:masters"}});
    m_server.add_token("dev-token", fa::Identity{"developer", {"developers"}});
    const std::string path = (m_dir / "config").string();
    test_support::write_file(path, fa::kubeconfig_json(m_server.url(), m_server.ca().cert_pem(),
                                                       {{"admin", "admin-token"}, {"developer", "dev-token"}}));
    auto entry = kubernetes::load_entry_from_path(path, std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message();
    test_support::idle_value(m_commands.kube.entries).insert_or_assign(path, std::move(*entry));
    // Commands that name no kubeconfig source use the entry under this path.
    test_support::idle_value(m_commands.kube.active_path) = path;
  }

  // Hands back the raw answer, refusals included, so that tests can check error texts and the
  // exact bytes of a result.
  dispatcher::Answer invoke(const std::string& command, const Json& args) {
    return m_commands.harness.invoke(command, args.dump());
  }
  // The command and its arguments are copied into the task, as the caller's temporaries are gone
  // by the time it runs. A future from std::async waits in its destructor, so a call whose future
  // is local to the test body cannot outlive the fixture.
  std::future<dispatcher::Answer> invoke_async(const std::string& command, const Json& args) {
    return std::async(std::launch::async, [this, command, args] { return invoke(command, args); });
  }
  // Compares the path alone; the query, such as the limit or the continue token, is read through
  // query_value. Tests rely on the order of arrival being kept.
  std::vector<fa::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<fa::RecordedRequest> out;
    for (auto& r : m_server.requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }
  /// When the request before the first one to `path` came in. Requests to `path` need what the
  /// earlier ones answered, so none of them can start before this.
  std::chrono::steady_clock::time_point arrival_before_first(const std::string& path) const {
    const auto all = m_server.requests();
    const auto first =
        std::find_if(all.begin(), all.end(), [&](const fa::RecordedRequest& r) { return r.path == path; });
    EXPECT_NE(first, all.begin()) << "nothing came before " << path;
    // With no request to `path`, std::prev steps back from the end and gives the last request's
    // arrival. With nothing before it there is no bound to give, so the expectation above fails
    // and the clock's epoch is returned.
    return first == all.begin() ? std::chrono::steady_clock::time_point{} : std::prev(first)->received_at;
  }
  /// How many starts at least `spacing` apart fit between `from` and `until`. Unlike arrival
  /// gaps, this bound holds however late a loaded machine delivers the requests.
  static std::size_t most_starts(std::chrono::steady_clock::time_point from,
                                 std::chrono::steady_clock::time_point until, std::chrono::milliseconds spacing) {
    // The division drops the remainder, and the one added is the start at `from` itself. For 120
    // ms and a spacing of 50 ms that gives 1 + 2 = 3 starts, at 0, 50 and 100 ms.
    return until < from ? 0 : 1 + static_cast<std::size_t>((until - from) / spacing);
  }

  // The commands are declared last and so destroyed first, while the server they may still hold
  // connections to exists.
  test_support::TempDir m_dir;
  fa::FakeApiServer m_server;
  std::shared_ptr<fa::FixtureCluster> m_cluster;
  RbacCommands m_commands;
};

// Has no rules, which the viewer counts as zero; the pager test expects a ruleCount of 0 for it.
Json role(const std::string& name) {
  return {{"apiVersion", "rbac.authorization.k8s.io/v1"},
          {"kind", "Role"},
          {"metadata", {{"name", name}, {"namespace", "default"}}}};
}

/// One scripted page of the roles list: how many objects, whether a continue token follows,
/// or an error status, or an answer held until the test ends.
struct Page {
  std::size_t items = 0;
  // Independent of `items`: a page may be empty and still carry a token, and the token is what
  // tells the pager to go on.
  bool more = false;
  unsigned status = 200;
  bool hold = false;
};

// Eight pages of 250 reach the budget of 2000 exactly, so `more` alone decides between a complete
// list and a truncated one.
std::vector<Page> eight_pages_ending(bool more) {
  std::vector<Page> pages(7, Page{250, true});
  pages.push_back(Page{250, more});
  return pages;
}

TEST_F(InProcessRbac, ThePagerReadsPagesOf250UpTo2000) {
  struct Case {
    const char* what;
    std::vector<Page> pages;
    std::size_t items;
    bool truncated;
    std::optional<std::string> reason;
    std::vector<std::string> limits;  // of the requests sent, in order
    std::optional<std::string> error_part;
  };
  const std::vector<std::string> eight(8, "250");
  // A token after the eighth page must not lead to a ninth request, hence eight limits in both
  // 2000 cases. An empty page with a token is followed like any other, giving 300 + 0 + 10 = 310
  // items. An error on a later page fails the whole command: the 250 items already read are not
  // answered.
  const std::vector<Case> cases = {
      {"empty", {{0, false}}, 0, false, std::nullopt, {"250"}, std::nullopt},
      {"2000 in eight pages", eight_pages_ending(false), 2000, false, std::nullopt, eight, std::nullopt},
      {"2001: a token after the eighth page", eight_pages_ending(true), 2000, true, "item budget reached", eight,
       std::nullopt},
      {"a server that ignores the limit", {{2500, false}}, 2000, true, "item budget reached", {"250"}, std::nullopt},
      {"a page bigger than asked, then an empty one with a token",
       {{300, true}, {0, true}, {10, false}},
       310,
       false,
       std::nullopt,
       {"250", "250", "250"},
       std::nullopt},
      {"403 on the first page", {{0, false, 403}}, 0, false, std::nullopt, {"250"}, "forbidden"},
      {"410 on a later page", {{250, true}, {0, false, 410}}, 0, false, std::nullopt, {"250", "250"}, "expired"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.what);
    m_server.clear_requests();
    // A new counter per case, so that each script starts at its first page. It is shared and
    // atomic because the route runs on the server's side while the test goes on.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    m_server.route("GET", roles_path, [pages = c.pages, served](const fa::RecordedRequest&) {
      const std::size_t index = served->fetch_add(1);
      // A request beyond the script gets an empty page without a token, which ends the listing.
      // The surplus request then shows up in the comparison of the limits.
      const Page page = index < pages.size() ? pages[index] : Page{};
      if (page.status == 403) return fa::Reply::status_error(403, "Forbidden", "roles is forbidden: no");
      if (page.status == 410) return fa::Reply::status_error(410, "Expired", "the continue token has expired");
      Json items = Json::array();
      for (std::size_t i = 0; i < page.items; ++i)
        items.push_back(role("r-" + std::to_string(index) + "-" + std::to_string(i)));
      Json list = {{"kind", "RoleList"},
                   {"apiVersion", "rbac.authorization.k8s.io/v1"},
                   {"items", items},
                   {"metadata", Json::object()}};
      // Page 0 hands out "page-1", page 1 "page-2" and so on, so request i has to carry "page-i".
      // The loop over the tokens below checks that from the second request on.
      if (page.more) list["metadata"]["continue"] = "page-" + std::to_string(index + 1);
      return fa::Reply::json(list.dump());
    });
    auto answer = invoke("kubernetes_rbac_list_roles", {{"requestId", "pager-" + std::to_string(n)}});
    std::vector<std::string> limits;
    std::vector<std::string> tokens;
    for (const auto& r : requests_to(roles_path)) {
      // A request without a limit is noted as "-", which matches no expected value, so leaving the
      // limit out fails the case too.
      limits.push_back(r.query_value("limit").value_or("-"));
      tokens.push_back(r.query_value("continue").value_or(""));
    }
    EXPECT_EQ(limits, c.limits);
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], "page-" + std::to_string(i));
    if (c.error_part) {
      ASSERT_FALSE(answer.ok) << answer.json;
      EXPECT_NE(answer.json.find(*c.error_part), std::string::npos) << answer.json;
      // An error answer is a plain message without items, so the checks of the list do not apply.
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.json;
    const Json list = Json::parse(answer.json);
    EXPECT_EQ(list["items"].size(), c.items);
    EXPECT_EQ(list["truncated"], c.truncated);
    EXPECT_EQ(list["limit"], 2000);
    // The key has to be absent, not null, when the list is complete.
    EXPECT_EQ(list.contains("stopReason"), c.reason.has_value());
    if (c.reason) {
      EXPECT_EQ(list["stopReason"], *c.reason);
    }
    if (!list["items"].empty()) {
      // The first item of page 0. Json sorts its keys when it is written again, so this text
      // checks the fields and their values but not the order they were sent in.
      EXPECT_EQ(list["items"][0].dump(), R"({"name":"r-0-0","namespace":"default","ruleCount":0})");
    }
  }
}

TEST_F(InProcessRbac, ACancelOnTheThirdPageAnswersTheFirstTwo) {
  // The third page is held behind this gate, which puts the cancel at a known point: two pages
  // read, one on its way.
  auto gate = std::make_shared<fa::Gate>();
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  m_server.route("GET", roles_path, [gate, served](const fa::RecordedRequest&) {
    const std::size_t index = served->fetch_add(1);
    Json items = Json::array();
    for (int i = 0; i < 250; ++i) items.push_back(role("r" + std::to_string(index) + "-" + std::to_string(i)));
    // Each page has a token, so nothing but the cancel can end the listing before the budget does.
    fa::Reply reply = fa::Reply::json(
        Json{{"kind", "RoleList"}, {"items", items}, {"metadata", {{"continue", "next-" + std::to_string(index)}}}}
            .dump());
    if (index == 2) reply.delay = gate;
    return reply;
  });
  auto pending = invoke_async("kubernetes_rbac_list_roles", {{"requestId", "held"}});
  while (requests_to(roles_path).size() < 3) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(invoke("cancel_rbac_operation", {{"requestId", "held"}}).json, "null");
  // The gate is still closed here. An answer within the limit shows that the cancel gave up the
  // held request instead of waiting for its reply.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  gate->release();
  auto answer = pending.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json list = Json::parse(answer.json);
  // Two full pages of 250; the third was cut off and adds nothing.
  EXPECT_EQ(list["items"].size(), 500U);
  EXPECT_EQ(list["truncated"], true);
  EXPECT_EQ(list["stopReason"], "cancelled");
  EXPECT_EQ(requests_to(roles_path).size(), 3U);
  // The operation has taken itself off the list of running ones, so its request id can be used
  // again.
  EXPECT_EQ(m_commands.state.control.active_count(), 0U);
}

TEST_F(InProcessRbac, NamespacesFromThePageAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* command;
    Json args;
  };
  // The who-can command takes its arguments wrapped in a request object, unlike the others in the
  // table.
  const Json request = {{"group", ""},        {"resource", "pods"}, {"verb", "get"}, {"targetNamespace", "Team A"},
                        {"namespaced", true}, {"requestId", "w"}};
  // Covers the three places a namespace can come from: the one to list, the target namespace and a
  // service account's own. Unchecked, "../secrets" or "ns?x=1" would change the path or the query
  // of the request sent to the server.
  const std::vector<Case> cases = {
      {"kubernetes_rbac_list_roles", {{"namespace", "Default"}, {"requestId", "a"}}},
      {"kubernetes_rbac_list_role_bindings", {{"namespace", "../secrets"}, {"requestId", "b"}}},
      {"kubernetes_rbac_list_service_accounts", {{"namespace", "a/b"}, {"requestId", "c"}}},
      {"kubernetes_rbac_aggregate_subject_permissions",
       {{"kind", "User"}, {"name", "x"}, {"targetNamespace", "ns?x=1"}, {"requestId", "d"}}},
      {"kubernetes_rbac_aggregate_subject_permissions",
       {{"kind", "ServiceAccount"}, {"name", "x"}, {"namespace", "ci/../x"}, {"requestId", "e"}}},
      {"kubernetes_rbac_who_can_access", {{"request", request}}},
  };
  m_server.clear_requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = invoke(c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("Invalid namespace")");
  }
  // Checked after the whole table, so one request from any of the cases fails it.
  EXPECT_TRUE(m_server.requests().empty());
  // empty means all namespaces
  auto all = invoke("kubernetes_rbac_list_service_accounts", {{"namespace", ""}, {"requestId", "f"}});
  ASSERT_TRUE(all.ok) << all.json;
  EXPECT_EQ(Json::parse(all.json)["items"].size(), 3U);
}

TEST_F(InProcessRbac, SummariesOfTheFixtureInventory) {
  auto roles = invoke("kubernetes_rbac_list_roles", {{"namespace", "default"}, {"requestId", "r"}});
  ASSERT_TRUE(roles.ok) << roles.json;
  // The raw answer is compared here, so the order of the keys counts as well: items, truncated,
  // limit. The checks that parse first and dump again see them sorted.
  EXPECT_EQ(
      roles.json,
      R"({"items":[{"name":"pod-reader","namespace":"default","ruleCount":1},{"name":"secret-reader","namespace":"default","ruleCount":1}],"truncated":false,"limit":2000})");
  auto cluster_roles = invoke("kubernetes_rbac_list_cluster_roles", {{"requestId", "cr"}});
  ASSERT_TRUE(cluster_roles.ok) << cluster_roles.json;
  EXPECT_EQ(Json::parse(cluster_roles.json)["items"][0].dump(),
            R"({"aggregated":false,"name":"cluster-admin","ruleCount":2})");
  auto bindings = invoke("kubernetes_rbac_list_role_bindings", {{"requestId", "rb"}});
  ASSERT_TRUE(bindings.ok) << bindings.json;
  const Json rb = Json::parse(bindings.json);
  ASSERT_EQ(rb["items"].size(), 4U);
  // a subject without apiGroup lacks the key; a present one is kept
  std::string deployer_view;
  // Found by name rather than by position, so that another binding in the fixture does not move
  // it.
  for (const auto& b : rb["items"]) {
    if (b["name"] == "deployer-view") deployer_view = b.dump();
  }
  EXPECT_EQ(
      deployer_view,
      R"({"name":"deployer-view","namespace":"default","roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole","name":"view"},"subjects":[{"kind":"ServiceAccount","name":"deployer","namespace":"default"}]})");
  auto crb = invoke("kubernetes_rbac_list_cluster_role_bindings", {{"requestId", "crb"}});
  ASSERT_TRUE(crb.ok) << crb.json;
  EXPECT_FALSE(Json::parse(crb.json)["items"][0].contains("namespace"));

  // Opened just before the last command, so the count below covers the log lines of that command
  // alone.
  test_support::LogCapture captured{std::string(log_target)};
  auto subjects = invoke("kubernetes_rbac_list_users_and_groups", {{"requestId", "ug"}});
  ASSERT_TRUE(subjects.ok) << subjects.json;
  EXPECT_EQ(subjects.json,
            R"({"users":["developer"],"groups":["developers","system:masters"],"truncated":false,"limit":2000})");
  EXPECT_EQ(captured.count(log::Level::debug, "RBAC: discovered 1 Users and 2 Groups"), 1);
}

TEST_F(InProcessRbac, OneFailingReadingFailsTheSubjectPermissions) {
  m_server.route("GET", "/apis/rbac.authorization.k8s.io/v1/clusterroles", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(403, "Forbidden", "clusterroles.rbac.authorization.k8s.io is forbidden: nope");
  });
  auto answer = invoke("kubernetes_rbac_aggregate_subject_permissions",
                       {{"kind", "User"}, {"name", "developer"}, {"requestId", "agg"}});
  EXPECT_FALSE(answer.ok);
  // The message of the server's Status object is the answer, without the parts that the other
  // lists did deliver. A list that could not be read is an error here, in contrast to the cancel
  // in the next test.
  EXPECT_EQ(answer.json, R"("clusterroles.rbac.authorization.k8s.io is forbidden: nope")");
}

TEST_F(InProcessRbac, ACancelWhileTheListsAreReadAnswersWhatWasRead) {
  auto gate = std::make_shared<fa::Gate>();
  // Holds one of the lists the command needs, so that the cancel arrives while the others are
  // already read.
  m_server.route("GET", "/apis/rbac.authorization.k8s.io/v1/clusterroles", [gate](const fa::RecordedRequest&) {
    fa::Reply reply = fa::Reply::json(R"({"kind":"ClusterRoleList","items":[]})");
    reply.delay = gate;
    return reply;
  });
  auto pending =
      invoke_async("kubernetes_rbac_aggregate_subject_permissions",
                   {{"kind", "User"}, {"name", "developer"}, {"targetNamespace", "default"}, {"requestId", "agg"}});
  while (requests_to("/apis/rbac.authorization.k8s.io/v1/clusterroles").empty()) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(200ms);  // the other three readings end meanwhile
  invoke("cancel_rbac_operation", {{"requestId", "agg"}});
  // As the gate is still closed, only the cancel can have produced this answer.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  gate->release();
  auto answer = pending.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json p = Json::parse(answer.json);
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["stopReason"], "cancelled");
  // the two role bindings were read; the Roles they name were read too
  ASSERT_EQ(p["bindings"].size(), 2U);
  EXPECT_EQ(p["bindings"][0]["name"], "developer-pods");
  // The binding resolved to its role because the list of Roles had arrived, even though the one of
  // ClusterRoles never did.
  EXPECT_FALSE(p["bindings"][0].contains("resolutionError"));
}

// ---- the catalogue -------------------------------------------------------------------------

kube::Discovery discovery_of(std::size_t resources, std::vector<std::string> verbs) {
  kube::Discovery d;
  // The named group comes before the core group on purpose: a catalogue left in discovery order
  // would fail the check that the core group sorts first.
  d.groups.push_back({"zeta.example", "v1", {}});
  d.groups.push_back({"", "v1", {}});
  for (std::size_t i = 0; i < resources; ++i) {
    // Even numbers go to zeta.example and odd ones to the core group, so two resources are enough
    // to fill both.
    auto& group = d.groups[i % 2];
    // Counting kinds from 1000 keeps them at four digits for up to 9000 resources, and then their
    // order as text equals their order as numbers.
    group.resources.push_back({"things" + std::to_string(i), "Thing" + std::to_string(1000 + i), true, verbs});
  }
  return d;
}

TEST(CollectResources, BudgetVerbsAndOrder) {
  struct Case {
    const char* what;
    std::size_t resources;
    std::vector<std::string> verbs;
    std::size_t kept;
    bool truncated;
    std::vector<std::string> supported;
  };
  // The budget is 500, so 501 is the smallest catalogue that is truncated. Verbs come back in the
  // catalogue's own order whatever the server's was: "delete, proxy, get, list" becomes "get,
  // list, delete". A resource left without a supported verb is dropped and does not count as
  // truncation.
  const std::vector<Case> cases = {
      {"500 fit", 500, {"get"}, 500, false, {"get"}},
      {"501 do not", 501, {"get"}, 500, true, {"get"}},
      {"collection stops at 501", 900, {"get"}, 500, true, {"get"}},
      {"catalogue order, other verbs dropped",
       3,
       {"delete", "proxy", "get", "list"},
       3,
       false,
       {"get", "list", "delete"}},
      {"create alone stays", 2, {"create", "impersonate"}, 2, false, {"create"}},
      {"no supported verb: left out", 4, {"proxy"}, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DiscoveredResources r = collect_resources(discovery_of(c.resources, c.verbs));
    EXPECT_EQ(r.resources.size(), c.kept);
    EXPECT_EQ(r.truncated, c.truncated);
    // Without a resource there is no first one to look at.
    if (r.resources.empty()) continue;
    EXPECT_EQ(r.resources[0].supported_verbs, c.supported);
    EXPECT_EQ(r.resources[0].group, "") << "the core group sorts first";
    EXPECT_TRUE(std::is_sorted(r.resources.begin(), r.resources.end(), [](const auto& a, const auto& b) {
      return a.group != b.group ? a.group < b.group : a.kind < b.kind;
    }));
  }
}

TEST_F(InProcessRbac, TheCatalogueIsCachedPerKubeconfigContextAndCounter) {
  // A discovery reads /apis once, so the number of requests to it is the number of discoveries.
  auto discoveries = [&] { return requests_to("/apis").size(); };
  auto list = [&](const Json& extra) {
    Json args = {{"requestId", "cat"}};
    // Keys in `extra` are added to the default arguments or replace them.
    args.update(extra);
    auto answer = invoke("kubernetes_rbac_list_api_resources", args);
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? Json::parse(answer.json) : Json();
  };
  const Json first = list(Json::object());
  EXPECT_EQ(first["limit"], 500);
  EXPECT_EQ(first["truncated"], false);
  EXPECT_FALSE(first.contains("stopReason"));
  EXPECT_EQ(first["items"][0]["group"], "");
  bool reviews = false;
  for (const auto& r : first["items"]) {
    if (r["name"] == "subjectaccessreviews") {
      reviews = true;
      // The server offers nothing but create for this resource, and that must be enough to keep it
      // in the catalogue.
      EXPECT_EQ(r["supportedVerbs"], Json::array({"create"}));
    }
  }
  EXPECT_TRUE(reviews);
  EXPECT_EQ(discoveries(), 1U);
  EXPECT_EQ(list(Json::object()), first);
  EXPECT_EQ(discoveries(), 1U) << "the second call within 30 s was not served from the cache";

  list({{"context", "fake"}});
  EXPECT_EQ(discoveries(), 2U) << "a named context is its own key";

  // The counter moves when the session's configuration changes, and a catalogue cached under the
  // old value must not be served after that.
  m_commands.kube.change_counter.fetch_add(1);
  list(Json::object());
  EXPECT_EQ(discoveries(), 3U) << "a moved change counter did not read the discovery again";

  // Two kubeconfig files with the same context name are two entries.
  const std::string other = (m_dir / "other-config").string();
  // A byte-for-byte copy leads to the same server, so the file's path is all that tells the two
  // entries apart.
  std::filesystem::copy_file(m_dir / "config", other);
  auto entry = kubernetes::load_entry_from_path(other, std::nullopt);
  ASSERT_TRUE(entry);
  test_support::idle_value(m_commands.kube.entries).insert_or_assign(other, std::move(*entry));
  const Json native_other = {{"type", "native"}, {"path", other}};
  const Json native_active = {{"type", "native"}, {"path", (m_dir / "config").string()}};
  // The counter moved since the context "fake" was last read, so this call is a new discovery as
  // well. Together with the one for the other file the count goes from 3 to 5.
  list({{"context", "fake"}, {"kubeconfigSource", native_active}});
  list({{"context", "fake"}, {"kubeconfigSource", native_other}});
  EXPECT_EQ(discoveries(), 5U) << "two kubeconfig files shared one cache entry";

  // 30 s later the entry is read again.
  m_commands.state.now = [] { return std::chrono::steady_clock::now() + 31s; };
  list(Json::object());
  EXPECT_EQ(discoveries(), 6U);
}

TEST_F(InProcessRbac, AGroupVersionThatIsDownIsSkippedWithAWarning) {
  // The group list names metrics.k8s.io alone, and its version is answered with 503 below. The
  // core group has no route and comes from the fixture.
  m_server.route("GET", "/apis", [](const fa::RecordedRequest&) {
    return fa::Reply::json(R"({"kind":"APIGroupList","apiVersion":"v1","groups":[{"name":"metrics.k8s.io",)"
                           R"("versions":[{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}],)"
                           R"("preferredVersion":{"groupVersion":"metrics.k8s.io/v1beta1","version":"v1beta1"}}]})");
  });
  m_server.route("GET", "/apis/metrics.k8s.io/v1beta1", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(503, "ServiceUnavailable", "the server is currently unable to handle the request");
  });
  test_support::LogCapture captured{std::string(log_target)};
  auto answer = invoke("kubernetes_rbac_list_api_resources", {{"requestId", "down"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json list = Json::parse(answer.json);
  ASSERT_FALSE(list["items"].empty());
  // The group that is down is left out, yet the command succeeds with what remains.
  for (const auto& r : list["items"]) EXPECT_EQ(r["group"], "") << "only the core group remains";
  bool warned = false;
  for (const auto& line : captured.lines())
    warned =
        warned || (line.level == log::Level::warn && line.message.find("metrics.k8s.io/v1beta1") != std::string::npos);
  EXPECT_TRUE(warned);
}

// ---- who can access ------------------------------------------------------------------------

Json many_service_accounts(int n) {
  Json items = Json::array();
  // Starts at sa-100, so the numbers keep three digits for up to 900 accounts and sa-100 is the
  // first by name.
  for (int i = 0; i < n; ++i) {
    items.push_back({{"apiVersion", "v1"},
                     {"kind", "ServiceAccount"},
                     {"metadata", {{"name", "sa-" + std::to_string(100 + i)}, {"namespace", "team-a"}}}});
  }
  return items;
}

// The question is the same in each test, so a test is told apart by its request id, which is also
// what a cancel refers to.
Json who_can_request(const std::string& id) {
  return {{"request",
           {{"group", ""},
            {"resource", "pods"},
            {"verb", "get"},
            {"targetNamespace", "default"},
            {"namespaced", true},
            {"requestId", id}}}};
}

class WhoCanAccess : public InProcessRbac {
 protected:
  // Replaces the base SetUp, which would start an empty addition. With the fixture's 3 service
  // accounts, one user and two groups this makes 26 subjects.
  void SetUp() override { start(many_service_accounts(20)); }
  /// Reviews answered `latency` after they arrive, by the fixture's rules.
  void slow_reviews(std::chrono::milliseconds latency) {
    // The decision is the fixture's own, so the answers stay right while being late. The handler
    // keeps its own share of the cluster.
    m_server.route("POST", reviews_path, [cluster = m_cluster, latency](const fa::RecordedRequest& r) {
      fa::Reply reply = cluster->handle(r);
      reply.latency = latency;
      return reply;
    });
  }
};

TEST_F(WhoCanAccess, AtMostEightInFlightEachFiftyMillisecondsAfterTheLast) {
  // Long enough for the limit of eight to matter: at one start per 50 ms, 600 ms would let twelve
  // reviews run side by side if nothing held them back.
  constexpr auto latency = 600ms;
  slow_reviews(latency);
  auto answer = invoke("kubernetes_rbac_who_can_access", who_can_request("paced"));
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  // 3 + 20 service accounts, the user developer, the groups developers and system:masters
  EXPECT_EQ(result["totalSubjects"], 26);
  EXPECT_EQ(result["evaluatedSubjects"], 26);
  EXPECT_EQ(result["truncated"], false);
  // From the lists' arrival on the starts are 50 ms apart; late deliveries only make arrivals
  // later, so this holds on a loaded machine too.
  const auto lists_in = arrival_before_first(reviews_path);
  const auto reviews = requests_to(reviews_path);
  ASSERT_EQ(reviews.size(), 26U);
  // Measured from the lists' arrival and not from one review to the next, because a delayed
  // delivery can bring two arrivals closer together than their starts were.
  for (std::size_t i = 1; i < reviews.size(); ++i) {
    EXPECT_GE(reviews[i].received_at - lists_in, 50ms * i) << "review " << i << " was not paced";
  }
  // With eight slots, review i can start only once an earlier one has been answered, so it arrives
  // about one latency after review i - 8. The 20 ms allow for uneven delivery.
  for (std::size_t i = 8; i < reviews.size(); ++i) {
    EXPECT_GE(reviews[i].received_at - reviews[i - 8].received_at, latency - 20ms)
        << "review " << i << " started while eight were in flight";
  }
  // a service account, a user and a group are asked with the identity they authenticate as
  std::set<std::string> specs;
  for (const auto& r : reviews) specs.insert(Json::parse(r.body)["spec"].dump());
  EXPECT_TRUE(specs.contains(
      R"({"groups":["system:serviceaccounts","system:serviceaccounts:default","system:authenticated"],"resourceAttributes":{"group":"","namespace":"default","resource":"pods","verb":"get"},"user":"system:serviceaccount:default:deployer"})"));
  EXPECT_TRUE(specs.contains(
      R"({"resourceAttributes":{"group":"","namespace":"default","resource":"pods","verb":"get"},"user":"developer"})"));
  EXPECT_TRUE(specs.contains(
      R"({"groups":["developers"],"resourceAttributes":{"group":"","namespace":"default","resource":"pods","verb":"get"}})"));
  std::map<std::string, bool> allowed;
  for (const auto& r : result["results"])
    allowed[r["kind"].get<std::string>() + " " + r["name"].get<std::string>()] = r["allowed"];
  EXPECT_TRUE(allowed["User developer"]);
  EXPECT_TRUE(allowed["ServiceAccount deployer"]);
  EXPECT_TRUE(allowed["Group system:masters"]);
  // The user developer may read pods here but the group developers may not, so mixing up the two
  // kinds of subject would show.
  EXPECT_FALSE(allowed["Group developers"]);
  EXPECT_FALSE(allowed["ServiceAccount sa-100"]);
}

TEST_F(WhoCanAccess, ACancelMidRunAnswersCancelledOnceAndSendsNoReviewAfterIt) {
  slow_reviews(300ms);
  auto pending = invoke_async("kubernetes_rbac_who_can_access", who_can_request("stopped"));
  while (requests_to(reviews_path).size() < 5) std::this_thread::sleep_for(2ms);
  // The cancel answers null at once and says nothing about the scan; what became of that is in the
  // scan's own answer.
  EXPECT_EQ(invoke("cancel_rbac_operation", {{"requestId", "stopped"}}).json, "null");
  // Taken after the cancel returned, so reviews started while it was being handled still count as
  // before it.
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto answer = pending.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  EXPECT_EQ(result["stopReason"], "cancelled");
  EXPECT_EQ(result["truncated"], true);
  // The lists were read completely before the cancel. Only the evaluation was cut short, and the
  // two are reported apart.
  EXPECT_EQ(result["inventoryTruncated"], false);
  // 26 reviews at 50 ms spacing need at least 1250 ms, so a cancel after the fifth leaves some
  // unasked.
  EXPECT_LT(result["evaluatedSubjects"].get<int>(), 26);
  // Time for six more starts at the usual spacing, so a scan that went on would be seen in the
  // count.
  std::this_thread::sleep_for(300ms);
  // A review already on its way may arrive after the cancel; one more started after it would
  // put more reviews on the server than 50 ms starts fit before it.
  EXPECT_LE(requests_to(reviews_path).size(), most_starts(arrival_before_first(reviews_path), cancelled_at, 50ms))
      << "a review was sent after the cancel";
}

TEST_F(WhoCanAccess, ABusyServerIsAskedAgainAndARefusingOneGivesErrorEntries) {
  // sa-100 is refused with 429 every time, developer once with a hint of 2 s, the group
  // developers gets an answer without a status.
  auto developer_refused = std::make_shared<std::atomic<bool>>(false);
  m_server.route("POST", reviews_path, [cluster = m_cluster, developer_refused](const fa::RecordedRequest& r) {
    const Json spec = Json::parse(r.body)["spec"];
    const std::string user = spec.value("user", "");
    fa::Reply busy = fa::Reply::status_error(429, "TooManyRequests", "Too many requests, please try again later.");
    if (user == "system:serviceaccount:team-a:sa-100") return busy;
    if (user == "developer" && !developer_refused->exchange(true)) {
      busy.headers.push_back({"Retry-After", "2"});
      return busy;
    }
    // A review for a group carries no user, so it is recognised by its groups. The reply is a
    // success by its status code but has no status object, and the viewer must not read that as a
    // denial.
    if (spec.value("groups", Json::array()) == Json::array({"developers"})) {
      return fa::Reply::json(R"({"kind":"SubjectAccessReview","apiVersion":"authorization.k8s.io/v1"})", 201);
    }
    return cluster->handle(r);
  });
  auto answer = invoke("kubernetes_rbac_who_can_access", who_can_request("busy"));
  ASSERT_TRUE(answer.ok) << answer.json;
  const Json result = Json::parse(answer.json);
  // Subjects whose review ended in an error count as evaluated too; the errors stand in their
  // entries.
  EXPECT_EQ(result["evaluatedSubjects"], 26);
  // A multiset, so that an error reported twice for one subject would not go unnoticed.
  std::multiset<std::string> errors;
  for (const auto& r : result["results"]) {
    if (r.contains("error")) {
      errors.insert(r["name"].get<std::string>() + ": " + r["error"].get<std::string>());
      EXPECT_EQ(r["allowed"], false);
      EXPECT_EQ(r["denied"], false);
    }
    if (r["name"] == "developer") {
      // The refusal was passing: after the second attempt the entry holds the real answer and no
      // trace of the first.
      EXPECT_EQ(r["allowed"], true);
    }
  }
  EXPECT_EQ(errors, (std::multiset<std::string>{"developers: SubjectAccessReview returned no status",
                                                "sa-100: Too many requests, please try again later."}));
  // Errors of single subjects do not stop the scan.
  EXPECT_FALSE(result.contains("stopReason"));

  // Three attempts for sa-100, 1 s and 2 s apart; developer's second one after its hint; and
  // every review, the repeated ones too, keeps the 50 ms spacing.
  const auto lists_in = arrival_before_first(reviews_path);
  const auto reviews = requests_to(reviews_path);
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals;
  for (std::size_t i = 0; i < reviews.size(); ++i) {
    // Keyed by the user in the request. Reviews for groups have none and share the empty key,
    // which is not looked at below.
    arrivals[Json::parse(reviews[i].body)["spec"].value("user", "")].push_back(reviews[i].received_at);
    EXPECT_GE(reviews[i].received_at - lists_in, 50ms * i) << "review " << i << " was not paced";
  }
  const auto& refused = arrivals["system:serviceaccount:team-a:sa-100"];
  ASSERT_EQ(refused.size(), 3U);
  // The waits between the attempts grow from 1 s to 2 s. After the third refusal the server's
  // message becomes the subject's error.
  EXPECT_GE(refused[1] - refused[0], 1s);
  EXPECT_GE(refused[2] - refused[1], 2s);
  const auto& developer = arrivals["developer"];
  ASSERT_EQ(developer.size(), 2U);
  // The server's hint of 2 s takes the place of the 1 s that a first repeat would otherwise wait.
  EXPECT_GE(developer[1] - developer[0], 2s);
  // One review for each of the 26 subjects, two repeats for sa-100 and one for developer: 29.
  EXPECT_EQ(reviews.size(), 26U + 2 + 1);
}

TEST_F(WhoCanAccess, TheRequestIsStrict) {
  struct Case {
    const char* what;
    Json request;
    std::string error_part;
  };
  // A request may be an object or an array of its fields in order. The array has to be complete:
  // seven elements are refused, while the eight used further down are accepted with null for the
  // ones left open.
  const std::vector<Case> cases = {
      {"extra key",
       {{"group", ""}, {"resource", "pods"}, {"verb", "get"}, {"namespaced", true}, {"requestId", "x"}, {"extra", 1}},
       "unknown field `extra`"},
      {"no namespaced",
       {{"group", ""}, {"resource", "pods"}, {"verb", "get"}, {"requestId", "x"}},
       "missing field `namespaced`"},
      {"short array", Json::array({"", "pods", "get", nullptr, true, nullptr, nullptr}), "invalid length 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = invoke("kubernetes_rbac_who_can_access", {{"request", c.request}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find(c.error_part), std::string::npos) << answer.json;
  }
  // A malformed request is refused while it is read, before the server is contacted.
  EXPECT_TRUE(m_server.requests().empty());
  // The positions follow the fields: group, resource, verb, target namespace, namespaced, and the
  // request id last. Here nodes are asked for as a cluster-scoped resource, with no namespace.
  auto array_form = invoke("kubernetes_rbac_who_can_access",
                           {{"request", Json::array({"", "nodes", "list", nullptr, false, nullptr, nullptr, "arr"})}});
  ASSERT_TRUE(array_form.ok) << array_form.json;
}

// ---- the permission matrix ----------------------------------------------------------------

TEST(MatrixSession, CellsFollowTheCatalogueAndItsVerbs) {
  const std::vector<std::string> all(std::begin(supported_verbs), std::end(supported_verbs));
  // One check per resource and verb: 8 for pods, 3 for deployments and 1 for nodes make the 12
  // expected below. Checks 0 to 7 belong to pods, 8 to 10 to deployments and 11 to nodes.
  std::vector<ApiResourceSummary> resources = {
      {"", "v1", "Pod", "pods", true, all},
      {"apps", "v1", "Deployment", "deployments", true, {"get", "list", "watch"}},
      {"", "v1", "Node", "nodes", false, {"get"}}};
  auto session = matrix::MatrixSession::create({}, nullptr, {}, resources, matrix::Clock::now());
  ASSERT_EQ(session.checks.size(), 12U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(session.checks[i].verb, all[i]);
    EXPECT_EQ(session.checks[i].resource_index, 0U);
  }
  EXPECT_EQ(session.checks[11].resource_index, 2U);
  EXPECT_EQ(
      to_json(session.snapshot(std::nullopt)).dump(),
      R"({"cells":[],"evaluatedCells":0,"errorCells":0,"hasPending":true,"stopReason":null,"requiresRefresh":false})");
  // Without resources there is nothing to check, so the session is finished from the start.
  EXPECT_FALSE(
      matrix::MatrixSession::create({}, nullptr, {}, {}, matrix::Clock::now()).snapshot(std::nullopt).has_pending);
  // This batch stands for a session that can no longer be used: it reports pending cells along
  // with requiresRefresh, so the caller starts a new matrix instead of asking again.
  EXPECT_EQ(
      to_json(matrix::MatrixBatch::invalid("gone")).dump(),
      R"({"cells":[],"evaluatedCells":0,"errorCells":0,"hasPending":true,"stopReason":"gone","requiresRefresh":true})");
}

TEST(MatrixSessions, SixteenOpenThenRefusedIdleOnesPruned) {
  matrix::MatrixSessions store;
  // A clock the test moves by hand, shared with the store through the function below, so that ten
  // minutes pass without waiting.
  auto now = std::make_shared<matrix::Clock::time_point>(matrix::Clock::now());
  store.now = [now] { return *now; };
  auto fresh = [&] { return matrix::MatrixSession::create({}, nullptr, {}, {}, *now); };
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = store.insert(fresh());
    ASSERT_TRUE(id);
    // The length of a UUID in its usual text form with hyphens.
    EXPECT_EQ(id->size(), 36U);
    ids.push_back(*id);
  }
  auto refused = store.insert(fresh());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), matrix::too_many_sessions_message);
  // Removing frees one of the sixteen places, which the insert below takes. The second remove
  // reports that there was nothing left to remove.
  EXPECT_TRUE(store.remove(ids[0]));
  EXPECT_FALSE(store.remove(ids[0])) << "a second remove found the session";
  ASSERT_TRUE(store.insert(fresh()));

  // ids[1] runs a batch: it stays however old; the others go after 600 s.
  auto running = store.get(ids[1]);
  ASSERT_TRUE(running);
  // The lease marks the session as running a batch for as long as it lives, and a session has room
  // for one at a time.
  auto lease = matrix::BatchLease::acquire(*running, "b", store.now);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(matrix::BatchLease::acquire(*running, "c", store.now)) << "two batches on one session";
  *now += 599s;
  // Looking a session up does not renew it: this succeeds at 599 s, and one second later the same
  // session has expired.
  EXPECT_TRUE(store.get(ids[2]));
  *now += 1s;
  auto expired = store.get(ids[2]);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), matrix::expired_message);
  // The lookup cleared out the expired sessions, and the one with a running batch is what remains.
  EXPECT_EQ(store.size(), 1U);
  // Assigning an error destroys the lease held until now. The idle time of the session starts over
  // at that moment, so it lasts another 599 s and is gone at 600 s, although it is twice as old as
  // the others were.
  lease = tl::unexpected(QuelmarError::kubernetes("released"));  // the batch ends now
  *now += 599s;
  EXPECT_TRUE(store.get(ids[1]));
  *now += 1s;
  EXPECT_FALSE(store.get(ids[1]));
}

TEST(MatchesRule, WhatANamespaceRuleGrants) {
  const ApiResourceSummary pods{"", "v1", "Pod", "pods", true, {}};
  const ApiResourceSummary nodes{"", "v1", "Node", "nodes", false, {}};
  // A subresource is named by its parent and itself, joined with a slash, and is a catalogue entry
  // apart from the parent.
  const ApiResourceSummary scale{"apps", "v1", "Scale", "deployments/scale", true, {}};
  const ApiResourceSummary deployments{"apps", "v1", "Deployment", "deployments", true, {}};
  struct Case {
    const char* what;
    Json rule;
    const ApiResourceSummary* resource;
    const char* verb;
    bool granted;
  };
  const Json core_pods = {{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"get", "list"}}};
  const Json everything = {{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}};
  const Json scale_rule = {{"apiGroups", {"apps"}}, {"resources", {"*/scale"}}, {"verbs", {"update"}}};
  // The rules come from a review for one namespace, so not even wildcards settle a cluster-scoped
  // resource. Rules with resource names are passed over as well, since they do not allow the verb
  // on the resource as a whole. A rule without apiGroups matches no group; it is not read as the
  // core group, which would be the empty string.
  const std::vector<Case> cases = {
      {"the core group's pods", core_pods, &pods, "get", true},
      {"a verb the rule lacks", core_pods, &pods, "delete", false},
      {"wildcards on a namespaced resource", everything, &pods, "deletecollection", true},
      {"never a cluster-scoped resource", everything, &nodes, "get", false},
      {"resource names limit the rule",
       {{"apiGroups", {"*"}}, {"resources", {"*"}}, {"verbs", {"*"}}, {"resourceNames", {"one"}}},
       &pods,
       "get",
       false},
      {"*/scale matches a scale subresource", scale_rule, &scale, "update", true},
      {"*/scale does not match the resource itself", scale_rule, &deployments, "update", false},
      {"absent apiGroups", {{"resources", {"pods"}}, {"verbs", {"get"}}}, &pods, "get", false},
      {"another group", {{"apiGroups", {"apps"}}, {"resources", {"pods"}}, {"verbs", {"get"}}}, &pods, "get", false},
      {"case matters", {{"apiGroups", {""}}, {"resources", {"Pods"}}, {"verbs", {"get"}}}, &pods, "get", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(matrix::rules::matches_rule(c.rule, *c.resource, c.verb), c.granted);
  }
}

/// A core group of `count` namespaced widget resources with all eight verbs, and no named
/// groups, so that a matrix has exactly count * 8 cells (minus `short_by` verbs of the last).
void serve_widget_catalogue(fa::FakeApiServer& server, int count, int short_by = 0) {
  Json resources = Json::array();
  for (int i = 0; i < count; ++i) {
    // `short_by` takes verbs off the end of the list for the last resource alone. 38 resources
    // with 4 verbs less give 38 * 8 - 4 = 300 cells, and one resource with 6 less gives 2.
    std::vector<std::string> verbs(std::begin(supported_verbs),
                                   std::end(supported_verbs) - (i == count - 1 ? short_by : 0));
    resources.push_back({{"name", "widgets" + std::to_string(100 + i)},
                         {"singularName", ""},
                         {"namespaced", true},
                         {"kind", "Widget" + std::to_string(100 + i)},
                         {"verbs", verbs}});
  }
  const std::string list = Json{{"kind", "APIResourceList"}, {"groupVersion", "v1"}, {"resources", resources}}.dump();
  server.route("GET", "/api/v1", [list](const fa::RecordedRequest&) { return fa::Reply::json(list); });
  // An empty group list keeps the fixture's named groups out of the catalogue, which would add
  // cells to the count.
  server.route("GET", "/apis", [](const fa::RecordedRequest&) {
    return fa::Reply::json(R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
  });
}

class PermissionMatrix : public InProcessRbac {
 protected:
  // Creates the session only; no subject is reviewed until next is called with the session's id.
  Json start_matrix(const Json& request) {
    auto answer = invoke("kubernetes_rbac_matrix_start", {{"request", request}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? Json::parse(answer.json) : Json();
  }
  // Runs one batch. Each call is given a channel number of its own by the tests, so that the
  // progress reports of different batches can be read separately afterwards.
  Json next(const std::string& session, const std::string& id, std::uint32_t channel) {
    auto answer = invoke(
        "kubernetes_rbac_matrix_next",
        {{"sessionId", session}, {"requestId", id}, {"onProgress", test_support::Harness::channel_value(channel)}});
    EXPECT_TRUE(answer.ok) << answer.json;
    return answer.ok ? Json::parse(answer.json) : Json();
  }
  static Json developer_request(const std::string& id) {
    return {{"subjectKind", "User"}, {"subjectName", "developer"}, {"targetNamespace", "default"}, {"requestId", id}};
  }
};

TEST_F(PermissionMatrix, RequestsAreCheckedBeforeAnythingIsRegistered) {
  struct Case {
    const char* what;
    Json request;
    std::string answer;  // an error text, or "ok"
  };
  // A name is trimmed before it is checked, so two blanks count as missing. A namespace is checked
  // only for being empty, so a single blank passes. Self needs neither, and the subject kinds are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"Self needs no name", {{"subjectKind", "Self"}, {"subjectName", ""}, {"requestId", "m1"}}, "ok"},
      {"a blank name",
       {{"subjectKind", "ServiceAccount"}, {"subjectName", "  "}, {"subjectNamespace", "ci"}, {"requestId", "m2"}},
       "A subject name is required"},
      {"an empty namespace",
       {{"subjectKind", "ServiceAccount"}, {"subjectName", "b"}, {"subjectNamespace", ""}, {"requestId", "m3"}},
       "A service account namespace is required"},
      {"a blank namespace passes",
       {{"subjectKind", "ServiceAccount"}, {"subjectName", "b"}, {"subjectNamespace", " "}, {"requestId", "m4"}},
       "ok"},
      {"kind in lower case",
       {{"subjectKind", "user"}, {"subjectName", "x"}, {"requestId", "m5"}},
       "Unsupported matrix subject kind"},
      {"group without a name",
       {{"subjectKind", "Group"}, {"subjectName", ""}, {"requestId", "m6"}},
       "A subject name is required"},
      {"an extra key",
       {{"subjectKind", "Self"}, {"subjectName", ""}, {"requestId", "m7"}, {"x", 1}},
       "unknown field `x`"},
      {"context null, no source",
       {{"subjectKind", "User"}, {"subjectName", "a"}, {"context", nullptr}, {"requestId", "m8"}},
       "ok"},
      {"the array form", Json::array({"Group", "devs", nullptr, "default", nullptr, nullptr, "m9"}), "ok"},
  };
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = invoke("kubernetes_rbac_matrix_start", {{"request", c.request}});
    if (c.answer == "ok") {
      ASSERT_TRUE(answer.ok) << answer.json;
      ids.insert(Json::parse(answer.json)["sessionId"].get<std::string>());
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_NE(answer.json.find(c.answer), std::string::npos) << answer.json;
    }
    // Holds after refused starts as well as after successful ones: neither leaves an operation
    // registered.
    EXPECT_EQ(m_commands.state.control.active_count(), 0U);
  }
  // Four cases of the table are accepted, m1, m4, m8 and m9, and each must have its own session.
  EXPECT_EQ(ids.size(), 4U) << "two starts shared a session id";
}

TEST_F(PermissionMatrix, ThreeHundredPendingChecksTakeTwoBatches) {
  // 38 * 8 - 4 = 300 checks, more than the 256 one batch takes, which leaves 44 for the second.
  serve_widget_catalogue(m_server, 38, 4);
  const Json started = start_matrix(developer_request("start"));
  ASSERT_EQ(started["totalCells"], 300);
  EXPECT_EQ(started["inventoryTruncated"], false);
  const std::string id = started["sessionId"];
  const auto began = std::chrono::steady_clock::now();
  const Json first = next(id, "batch-1", 1);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(first["evaluatedCells"], 256);
  EXPECT_EQ(first["hasPending"], true);
  EXPECT_TRUE(first["stopReason"].is_null());
  EXPECT_EQ(requests_to(reviews_path).size(), 256U);
  // The first cell was reported alone and at once; the rest at most once per 100 ms.
  const auto reports = m_commands.harness.channel_messages(1);
  ASSERT_GE(reports.size(), 3U);
  EXPECT_EQ(reports.front()["evaluatedCells"], 1);
  // The number of full progress intervals that fit into the batch. The three on top leave room for
  // the reports outside that rhythm, such as the first and the final one.
  const auto ticks = static_cast<std::size_t>(took / matrix::progress_interval);
  EXPECT_LE(reports.size(), ticks + 3) << "progress was not coalesced";
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_TRUE(reports[i]["stopReason"].is_null());
    // Strictly growing, so no report repeats the state of the one before.
    EXPECT_LT(reports[i]["evaluatedCells"], reports[i + 1]["evaluatedCells"]);
  }
  // The last report equals the answer of the command, so a caller that follows just the channel
  // ends with the same state.
  EXPECT_EQ(reports.back(), first);

  const Json second = next(id, "batch-1", 2);  // the id is free again
  // The counts are those of the whole session and not of the batch: 256 from the first one and 44
  // new ones.
  EXPECT_EQ(second["evaluatedCells"], 300);
  EXPECT_EQ(second["hasPending"], false);
  EXPECT_EQ(requests_to(reviews_path).size(), 300U);
  // Its first report shows the earlier cells at once.
  EXPECT_EQ(m_commands.harness.channel_messages(2).front()["evaluatedCells"], 256);
  // A session that has nothing pending sends no review.
  EXPECT_EQ(next(id, "batch-3", 3)["evaluatedCells"], 300);
  EXPECT_EQ(requests_to(reviews_path).size(), 300U);
}

TEST_F(PermissionMatrix, AServerThatStaysBusyOrRefusesStopsTheBatch) {
  // Two checks: every 429 holds all starts back, so more would only wait longer.
  serve_widget_catalogue(m_server, 1, 6);
  struct Case {
    const char* what;
    fa::Reply reply;
    std::string stop;
    std::size_t error_cells_at_least;
  };
  // Being busy is a state of the server and not an answer about a cell, so that case demands no
  // error cell. The refusal with 403 is recorded in at least one, and its message becomes the stop
  // reason.
  const std::vector<Case> cases = {
      {"429 on every attempt", fa::Reply::status_error(429, "TooManyRequests", "slow down"),
       std::string(matrix::busy_message), 0},
      {"403", fa::Reply::status_error(403, "Forbidden", "subjectaccessreviews is forbidden: no"),
       "subjectaccessreviews is forbidden: no", 1},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.what);
    // Registering the path again replaces the route of the previous case.
    m_server.route("POST", reviews_path, [reply = c.reply](const fa::RecordedRequest&) { return reply; });
    const Json started = start_matrix(developer_request("s" + std::to_string(n)));
    const Json batch = next(started["sessionId"], "b" + std::to_string(n), 10 + static_cast<std::uint32_t>(n));
    EXPECT_EQ(batch["stopReason"], c.stop);
    EXPECT_EQ(batch["hasPending"], true);
    EXPECT_GE(batch["errorCells"].get<std::size_t>(), c.error_cells_at_least);
    // The server gave no usable answer, so whatever was evaluated has to be an error; no cell may
    // look like a denial.
    EXPECT_EQ(batch["errorCells"], batch["evaluatedCells"]);
    for (const auto& cell : batch["cells"]) EXPECT_EQ(cell["result"]["error"], c.stop);
  }
}

TEST_F(PermissionMatrix, DisposeMidBatchStopsEveryReviewAndCancelsNothingElse) {
  // 80 checks in a single batch, each answered after 200 ms, so the dispose after ten reviews
  // falls well inside it.
  serve_widget_catalogue(m_server, 10);
  m_server.route("POST", reviews_path, [cluster = m_cluster](const fa::RecordedRequest& r) {
    fa::Reply reply = cluster->handle(r);
    reply.latency = 200ms;
    return reply;
  });
  const std::string id = start_matrix(developer_request("start"))["sessionId"];
  auto pending = std::async(std::launch::async, [&] { return next(id, "shared-id", 1); });
  while (requests_to(reviews_path).size() < 10) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(invoke("kubernetes_rbac_matrix_dispose", {{"sessionId", id}}).json, "null");
  // Taken once the dispose has returned, so reviews started while it was being handled are within
  // the bound.
  const auto disposed_at = std::chrono::steady_clock::now();
  const Json batch = pending.get();
  // To the waiting batch a dispose looks like a cancel: it ends with what it has and still reports
  // pending cells.
  EXPECT_EQ(batch["stopReason"], "cancelled");
  EXPECT_EQ(batch["hasPending"], true);
  std::this_thread::sleep_for(300ms);
  // A review already on its way may arrive after the dispose; one more started after it would
  // put more reviews on the server than 10 ms starts fit before it.
  EXPECT_LE(requests_to(reviews_path).size(), most_starts(arrival_before_first(reviews_path), disposed_at, 10ms))
      << "a review started after the dispose";
  // Disposing an unknown session is not an error, so a caller may repeat it.
  EXPECT_EQ(invoke("kubernetes_rbac_matrix_dispose", {{"sessionId", id}}).json, "null");
  const Json gone = next(id, "after", 2);
  EXPECT_EQ(gone["stopReason"], matrix::expired_message);
  EXPECT_EQ(gone["requiresRefresh"], true);
  // A batch refused for want of a session sends no progress report at all.
  EXPECT_TRUE(m_commands.harness.channel_messages(2).empty());

  // A finished batch's id taken by another request: disposing the old session leaves it alone.
  const std::string other = start_matrix(developer_request("start-2"))["sessionId"];
  // This batch finishes, so its id "b-1" is free and the scan below can take it over.
  EXPECT_EQ(next(other, "b-1", 3)["hasPending"], false);
  const std::size_t before = requests_to(reviews_path).size();
  // Six subjects at 50 ms spacing, each answered after 200 ms by the route above, keep the scan
  // running while the dispose comes in.
  auto who = invoke_async("kubernetes_rbac_who_can_access", who_can_request("b-1"));
  while (requests_to(reviews_path).size() <= before) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(invoke("kubernetes_rbac_matrix_dispose", {{"sessionId", other}}).json, "null");
  auto answer = who.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  // A stop reason would mean that the dispose had cancelled by the remembered request id and hit
  // the scan that uses it now.
  EXPECT_FALSE(Json::parse(answer.json).contains("stopReason")) << answer.json;
}

TEST_F(PermissionMatrix, AMovedConfigurationBetweenBatchesAsksForARefresh) {
  // 320 checks, so the first batch of 256 leaves 64 pending and the second one has something to
  // refuse.
  serve_widget_catalogue(m_server, 40);
  const std::string id = start_matrix(developer_request("start"))["sessionId"];
  EXPECT_EQ(next(id, "b1", 1)["hasPending"], true);
  m_commands.kube.change_counter.fetch_add(1);
  const auto reviews = requests_to(reviews_path).size();
  const Json refused = next(id, "b2", 2);
  // The expected text is parsed and dumped again so that its keys are sorted like those of the
  // answer.
  EXPECT_EQ(
      refused.dump(),
      Json::parse(
          R"({"cells":[],"evaluatedCells":0,"errorCells":0,"hasPending":true,)"
          R"("stopReason":"Cluster configuration changed. Refresh the permission matrix.","requiresRefresh":true})")
          .dump());
  // The counter is compared before anything is sent, so the old session does not ask a cluster
  // that may no longer be the chosen one.
  EXPECT_EQ(requests_to(reviews_path).size(), reviews);
}

TEST_F(PermissionMatrix, SelfIsSeededFromOneRulesReview) {
  const Json started = start_matrix(
      {{"subjectKind", "Self"}, {"subjectName", "ignored"}, {"targetNamespace", "default"}, {"requestId", "self"}});
  const Json batch = next(started["sessionId"], "b1", 1);
  // One batch is enough for the fixture's catalogue, seeding included.
  EXPECT_EQ(batch["hasPending"], false);
  EXPECT_EQ(requests_to("/apis/authorization.k8s.io/v1/selfsubjectrulesreviews").size(), 1U);
  EXPECT_TRUE(requests_to(reviews_path).empty()) << "Self was asked through SubjectAccessReviews";
  // The admin's rules grant every namespaced cell; the cluster-scoped ones were reviewed.
  std::size_t seeded = 0;
  std::size_t cluster_scoped = 0;
  for (const auto& cell : batch["cells"]) {
    // A cell names its resource by position in the list that the start command answered, so the
    // two answers belong together.
    const Json& resource = started["resources"][cell["resourceIndex"].get<std::size_t>()];
    EXPECT_EQ(cell["result"]["allowed"], true);
    if (resource["namespaced"] == true) {
      // The reason tells cells settled by the rules from those that were reviewed one by one.
      EXPECT_EQ(cell["result"]["reason"], matrix::granted_by_rules_reason);
      ++seeded;
    } else {
      ++cluster_scoped;
    }
  }
  EXPECT_GT(seeded, 0U);
  // One review per cluster-scoped cell and none for a seeded one. The rules describe a namespace
  // and cannot settle the others.
  EXPECT_EQ(requests_to("/apis/authorization.k8s.io/v1/selfsubjectaccessreviews").size(), cluster_scoped);
}

TEST_F(PermissionMatrix, ABusyOrSlowRulesReviewSettlesNothingAndIsNotRepeated) {
  // Both cells are namespaced, so the rules review could have settled them. With it failing, each
  // needs a review of its own.
  serve_widget_catalogue(m_server, 1, 6);  // two namespaced cells
  constexpr const char* rules_path = "/apis/authorization.k8s.io/v1/selfsubjectrulesreviews";
  constexpr const char* self_reviews_path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";
  struct Case {
    const char* what;
    fa::Reply reply;
    // after the rules review's arrival; the 3 s limit runs from its sending, a little earlier
    std::chrono::milliseconds first_review_after;
  };
  // The hint is in the body of the Status object here, as retryAfterSeconds, and not in a header.
  fa::Reply busy = fa::Reply::json(
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"busy","reason":"TooManyRequests",)"
      R"("details":{"retryAfterSeconds":5},"code":429})",
      429);
  fa::Reply slow = fa::Reply::json(R"({"kind":"SelfSubjectRulesReview","status":{"resourceRules":[]}})", 201);
  // One second more than the limit of 3 s, so the reply comes too late to be used.
  slow.latency = 4s;
  // After a 429 the hint holds back the access reviews too, so the first one comes about 5 s
  // later; 4900 ms leaves a small margin. In the slow case they start when the limit has run out.
  const std::vector<Case> cases = {{"429 with a 5 s hint", busy, 4900ms}, {"longer than 3 s", slow, 2500ms}};
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.what);
    // The request counts below are meant per case.
    m_server.clear_requests();
    m_server.route("POST", rules_path, [reply = c.reply](const fa::RecordedRequest&) { return reply; });
    const Json started = start_matrix({{"subjectKind", "Self"},
                                       {"subjectName", ""},
                                       {"targetNamespace", "default"},
                                       {"requestId", "self-" + std::to_string(n)}});
    const std::string id = started["sessionId"];
    const Json batch = next(id, "b", 20 + static_cast<std::uint32_t>(n));
    EXPECT_EQ(batch["hasPending"], false);
    for (const auto& cell : batch["cells"])
      EXPECT_FALSE(cell["result"].contains("reason") && cell["result"]["reason"] == matrix::granted_by_rules_reason);
    const auto rules = requests_to(rules_path);
    const auto reviews = requests_to(self_reviews_path);
    ASSERT_EQ(rules.size(), 1U);
    ASSERT_EQ(reviews.size(), 2U);
    EXPECT_GE(reviews.front().received_at - rules.front().received_at, c.first_review_after);
    // Nothing is pending any more, and the session remembers that the rules review was tried even
    // though it failed.
    next(id, "b2", 30 + static_cast<std::uint32_t>(n));
    EXPECT_EQ(requests_to(rules_path).size(), 1U) << "the seeding ran again";
  }
}

TEST(CancelRbacOperation, AnswersNullOrTheIdError) {
  kubernetes::KubeState kube;
  RbacState state;
  dispatcher::Registry registry;
  // The list commands alone are registered here; cancelling is one of them and needs no server.
  ASSERT_TRUE(registry.add_all(commands(kube, state)));
  test_support::Harness harness(registry);
  auto unknown = harness.invoke("cancel_rbac_operation", R"({"requestId":"nobody"})");
  EXPECT_TRUE(unknown.ok);
  // An id that no operation uses gets the same null as a successful cancel, so an operation that
  // ended just before is not an error for the caller.
  EXPECT_EQ(unknown.json, "null");
  auto invalid = harness.invoke("cancel_rbac_operation", R"({"requestId":""})");
  EXPECT_FALSE(invalid.ok);
  EXPECT_EQ(invalid.json, R"("Invalid RBAC request id")");
}

}  // namespace
}  // namespace quelmar::rbac
