// The RBAC viewer against the standalone fake API server, checked against kubectl: what the
// viewer works out from the cluster's bindings, and what the server answers per subject,
// must agree with `kubectl auth can-i` for the same subject.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubernetes/kubernetes.hpp"
#include "rbac/rbac.hpp"
#include "rbac/who_can.hpp"
#include "testing/command_harness.hpp"
#include "testing/fake_apiserver_process.hpp"
#include "testing/idle_state.hpp"
#include "testing/test_support.hpp"

namespace quelmar::rbac {
namespace {

using Json = nlohmann::json;
using test_support::run_command;

// The three fixed keys are assigned last, so a kind, apiVersion or metadata already in `fields` is
// overwritten. What else `fields` holds, such as rules, roleRef or subjects, stays at the top
// level, where the RBAC types carry it.
Json object(const char* kind, const char* api_version, Json metadata, Json fields = Json::object()) {
  fields["kind"] = kind;
  fields["apiVersion"] = api_version;
  fields["metadata"] = std::move(metadata);
  return fields;
}

// An RBAC policy rule without resourceNames, so it covers the resources whatever their names. The
// core API group is the empty string: rule({""}, {"pods"}, {"get"}) grants get on pods, and
// deployments need "apps".
Json rule(std::vector<std::string> groups, std::vector<std::string> resources, std::vector<std::string> verbs) {
  return {{"apiGroups", groups}, {"resources", resources}, {"verbs", verbs}};
}

/// The default fixture plus an aggregated cluster role, a group binding of a namespace's
/// service accounts, a binding whose role is missing, and a service account that a role
/// binding names without a namespace (and a cluster binding names the same way, which the
/// server reads as no account at all).
void write_fixture(const std::filesystem::path& dir) {
  // The copy creates `dir` and has no overwrite option, so it fails if a fixture file is already
  // there. It comes before the write below, which adds one more file to the copied tree.
  std::filesystem::copy(QUELMAR_FAKE_FIXTURE_DIR, dir, std::filesystem::copy_options::recursive);
  constexpr const char* rbac_v1 = "rbac.authorization.k8s.io/v1";
  // The two roles below carry this label and the aggregated role selects by it. Roles and selector
  // share the one value, since a difference would leave the aggregated role without its sources.
  const Json aggregate_label = {{"rbac.example/aggregate-to-monitoring", "true"}};
  const Json pods = rule({""}, {"pods"}, {"get", "list", "watch"});
  const Json nodes = rule({""}, {"nodes"}, {"get", "list"});
  // Two roles are called deployer, one in team-a and one in apps, with different rules, so
  // resolving a role binding by role name without the binding's namespace would give the wrong
  // verbs. In the same way builder and worker-sa live in different namespaces, which keeps grants
  // from leaking between the test cases.
  Json items = Json::array({
      object("ServiceAccount", "v1", {{"name", "builder"}, {"namespace", "team-a"}}),
      object("ClusterRole", rbac_v1, {{"name", "monitoring-pods"}, {"labels", aggregate_label}}, {{"rules", {pods}}}),
      object("ClusterRole", rbac_v1, {{"name", "monitoring-nodes"}, {"labels", aggregate_label}}, {{"rules", {nodes}}}),
      // as a server shows an aggregated role: its rules filled in from the selected ones
      object("ClusterRole", rbac_v1, {{"name", "monitoring"}},
             {{"aggregationRule", {{"clusterRoleSelectors", {{{"matchLabels", aggregate_label}}}}}},
              {"rules", {pods, nodes}}}),
      object("ClusterRoleBinding", rbac_v1, {{"name", "builder-monitoring"}},
             {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "monitoring"}}},
              {"subjects", {{{"kind", "ServiceAccount"}, {"name", "builder"}, {"namespace", "team-a"}}}}}),
      object("Role", rbac_v1, {{"name", "deployer"}, {"namespace", "team-a"}},
             {{"rules", {rule({"apps"}, {"deployments"}, {"create", "update", "patch"})}}}),
      object("RoleBinding", rbac_v1, {{"name", "ci-deploy"}, {"namespace", "team-a"}},
             {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "deployer"}}},
              {"subjects", {{{"kind", "Group"}, {"name", "system:serviceaccounts:team-a"}}}}}),
      object("Namespace", "v1", {{"name", "apps"}}),
      object("ServiceAccount", "v1", {{"name", "worker-sa"}, {"namespace", "apps"}}),
      object("Role", rbac_v1, {{"name", "deployer"}, {"namespace", "apps"}},
             {{"rules",
               {rule({"apps"}, {"deployments", "statefulsets"}, {"get", "list", "watch", "create", "update", "patch"}),
                rule({""}, {"pods", "configmaps"}, {"get", "list", "delete"})}}}),
      object("RoleBinding", rbac_v1, {{"name", "deployer-binding"}, {"namespace", "apps"}},
             {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "deployer"}}},
              {"subjects", {{{"kind", "ServiceAccount"}, {"name", "worker-sa"}}}}}),
      object("ClusterRoleBinding", rbac_v1, {{"name", "unqualified-worker"}},
             {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "view"}}},
              {"subjects", {{{"kind", "ServiceAccount"}, {"name", "worker-sa"}}}}}),
      object("RoleBinding", rbac_v1, {{"name", "developer-missing"}, {"namespace", "default"}},
             {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "gone"}}},
              {"subjects", {{{"kind", "User"}, {"name", "developer"}}}}}),
  });
  // A single List holds the added objects, in a file of its own beside the copied ones, so the
  // default fixture files stay as they are.
  test_support::write_file(dir / "rbac-viewer.json", Json{{"kind", "List"}, {"items", items}}.dump());
}

/// The kubectl flags that make it ask as `kind`/`name`.
std::string as_flags(const std::string& kind, const std::string& name, const std::string& ns) {
  // The names go into single quotes for the shell, so a name passed here must not contain one.
  // Quoting matters for group names such as system:masters as little as for plain ones, but keeps
  // blanks and wildcards literal.
  if (kind == "User") return "--as='" + name + "'";
  // Kubernetes accepts impersonated groups only along with an impersonated user. The user
  // rbac-probe is named by no binding written here, so what the answer grants comes from the
  // group.
  if (kind == "Group") return "--as=rbac-probe --as-group='" + name + "'";
  // A service account authenticates under this composed user name, for example
  // system:serviceaccount:team-a:builder. No group is passed, so builder's rights from ci-deploy
  // show up only if the server derives system:serviceaccounts:team-a from the name.
  return "--as='system:serviceaccount:" + ns + ":" + name + "'";
}

/// "verb resource[.group]" for every resource row of `kubectl auth can-i --list` without
/// resource names. The self-review rights every authenticated user has are left out: no
/// binding grants them.
std::set<std::string> kubectl_list(const std::string& kubectl, const std::string& as, const std::string& ns) {
  std::set<std::string> out;
  const std::string text = run_command(kubectl + " auth can-i --list -n '" + ns + "' " + as);
  std::size_t start = 0;
  bool header = true;
  // Splits the text by hand so that a last line without a newline counts too: `end` then becomes
  // the text's size, and `start` moves one past it, which ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // kubectl leaves the resource column blank for non-resource URLs, so such a row begins with a
    // space.
    if (line.empty() || line[0] == ' ') continue;  // a non-resource row
    const std::string resource = line.substr(0, line.find(' '));
    std::vector<std::string> lists;
    // After the resource name a row has three bracketed lists: non-resource URLs, resource names
    // and verbs. For "pods [] [] [get list]" this collects "", "" and "get list", and the loop
    // below turns the last into "get pods" and "list pods".
    for (std::size_t open = line.find('['); open != std::string::npos; open = line.find('[', open + 1)) {
      lists.push_back(line.substr(open + 1, line.find(']', open) - open - 1));
    }
    // A row with resource names grants single objects, which a plain verb and resource pair cannot
    // express. viewer_pairs skips its rules with resourceNames for the same reason; the two
    // filters have to stay alike or the sets differ.
    if (lists.size() != 3 || !lists[1].empty()) continue;
    if (resource.ends_with(".authorization.k8s.io")) continue;
    std::size_t v = 0;
    const std::string& verbs = lists[2];
    while (v < verbs.size()) {
      std::size_t space = verbs.find(' ', v);
      if (space == std::string::npos) space = verbs.size();
      out.insert(verbs.substr(v, space - v) + " " + resource);
      v = space + 1;
    }
  }
  return out;
}

/// The same pairs from the viewer's rules.
std::set<std::string> viewer_pairs(const Json& permissions) {
  // A set, as in kubectl_list, because several bindings may grant the same pair and the two sides
  // need not repeat it equally often.
  std::set<std::string> out;
  for (const auto& r : permissions["rules"]) {
    if (!r["resourceNames"].empty()) continue;
    for (const auto& group : r["apiGroups"]) {
      for (const auto& resource : r["resources"]) {
        // Spelled as kubectl prints it, or the sets could not be compared: pods of the core group
        // stay "pods", deployments of group apps become "deployments.apps", and two wildcards
        // become "*.*".
        const std::string name = group.get<std::string>().empty()
                                     ? resource.get<std::string>()
                                     : resource.get<std::string>() + "." + group.get<std::string>();
        for (const auto& verb : r["verbs"]) out.insert(verb.get<std::string>() + " " + name);
      }
    }
  }
  return out;
}

// The viewer's commands together with the states they work on. The constructor's body runs after
// the members below are built, so the commands are bound to a complete `kube` and `state`, and
// both command sets share them.
class RbacCommands {
 private:
  dispatcher::Registry m_registry;

 public:
  RbacCommands() {
    // A constructor cannot use gtest's ASSERT macros, which need to return, so a registration that
    // fails ends the process instead of leaving tests to run with commands missing.
    if (!m_registry.add_all(commands(kube, state)) || !m_registry.add_all(who_can_commands(kube, state))) std::abort();
  }
  // Declared before `kube` and `state`, so it is destroyed after them. The registry it refers to
  // is declared earlier still and outlives it.
  test_support::Harness harness{m_registry, 3};
  kubernetes::KubeState kube;
  RbacState state;
};

// Runs the server as a separate process, so that kubectl and the viewer's commands reach the same
// cluster through the same kubeconfig file. Each test gets its own directory, process and states.
class LiveRbac : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fixture(m_dir / "fixture");
    // Called before the process starts, since the server is handed the finished directory. SetUp
    // runs after construction, so the call reaches the override of a derived fixture, which it
    // would not from a constructor.
    add_to_fixture(m_dir / "fixture");
    m_process.emplace(QUELMAR_FAKE_APISERVER_BIN, m_dir / "fixture", config(), server_arguments());
    // An empty URL means there is no server to talk to. A fatal failure in SetUp makes gtest skip
    // the test body, which spares the tests a run of misleading follow-up errors.
    ASSERT_FALSE(m_process->url().empty()) << "the fake API server did not start";
    auto entry = kubernetes::load_entry_from_path(config(), std::nullopt);
    ASSERT_TRUE(entry) << entry.error().message();
    // Puts the kubeconfig into the session under its path and then makes that path the active one.
    // Both are needed: commands called without a kubeconfig source find the entry through the
    // active path.
    test_support::idle_value(m_commands.kube.entries).insert_or_assign(config(), std::move(*entry));
    test_support::idle_value(m_commands.kube.active_path) = config();
  }
  // For a derived fixture to add files to the server's directory before it is read.
  virtual void add_to_fixture(const std::filesystem::path&) {}
  [[nodiscard]] virtual std::vector<std::string> server_arguments() const { return {}; }
  [[nodiscard]] std::string config() const { return (m_dir / "config").string(); }
  [[nodiscard]] std::string kubectl() const { return "kubectl --kubeconfig='" + config() + "' --context=fake"; }
  // For commands that are expected to succeed. A refusal is recorded as a failure and gives a null
  // value, so a test that goes on to read a key from a const result throws, which gtest reports as
  // well. A test that expects a refusal calls the harness itself.
  Json invoke(const std::string& command, const Json& args) {
    auto answer = m_commands.harness.invoke(command, args.dump());
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return answer.ok ? Json::parse(answer.json) : Json();
  }

  // Destroyed in reverse order: first the commands with their clients, then the server process,
  // and last the directory both read from.
  test_support::TempDir m_dir;
  std::optional<test_support::FakeApiServerProcess> m_process;
  RbacCommands m_commands;
};

TEST_F(LiveRbac, SubjectPermissionsAllowWhatKubectlLists) {
  struct Case {
    std::string kind;
    std::string name;
    std::string subject_ns;
    std::string ns;
  };
  // The same subject is asked in several namespaces to tell cluster-wide grants from local ones.
  // For worker-sa the pair apps and default matters most: the cluster binding without a namespace
  // names it too, and reading that as a grant would show the view role's rights in default.
  const std::vector<Case> cases = {
      {"User", "developer", "", "default"},
      {"User", "developer", "", "team-a"},
      {"Group", "developers", "", "team-a"},
      {"Group", "developers", "", "default"},
      {"ServiceAccount", "deployer", "default", "default"},
      {"ServiceAccount", "builder", "team-a", "team-a"},
      {"ServiceAccount", "builder", "team-a", "default"},
      {"ServiceAccount", "worker-sa", "apps", "apps"},
      {"ServiceAccount", "worker-sa", "apps", "default"},
  };
  int granted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name + " in " + c.ns);
    Json args = {{"kind", c.kind}, {"name", c.name}, {"targetNamespace", c.ns}, {"requestId", "agg"}};
    // Only the service accounts have a namespace of their own; it says who asks, while
    // targetNamespace says where the rights are wanted.
    if (!c.subject_ns.empty()) args["namespace"] = c.subject_ns;
    const Json permissions = invoke("kubernetes_rbac_aggregate_subject_permissions", args);
    EXPECT_EQ(permissions["truncated"], false);
    const auto viewer = viewer_pairs(permissions);
    const auto peer = kubectl_list(kubectl(), as_flags(c.kind, c.name, c.subject_ns), c.ns);
    EXPECT_EQ(viewer, peer);
    // Counts the cases where kubectl listed something. Two empty sets are equal, so without this
    // count a broken parser or an empty cluster would pass the comparison above.
    granted += peer.empty() ? 0 : 1;
  }
  EXPECT_GE(granted, 6) << "kubectl listed nothing for most subjects";
  // The aggregated role reaches its selected roles; a missing role is reported, not fatal.
  const Json builder = invoke("kubernetes_rbac_aggregate_subject_permissions", {{"kind", "ServiceAccount"},
                                                                                {"name", "builder"},
                                                                                {"namespace", "team-a"},
                                                                                {"targetNamespace", "team-a"},
                                                                                {"requestId", "b"}});
  // Each binding is noted with how it reached the subject. A binding without the via key names the
  // subject itself and reads as "direct"; otherwise the text names the group, as for ci-deploy.
  std::set<std::string> vias;
  for (const auto& b : builder["bindings"]) vias.insert(b["name"].get<std::string>() + "/" + b.value("via", "direct"));
  EXPECT_EQ(vias,
            (std::set<std::string>{"builder-monitoring/direct", "ci-deploy/Group system:serviceaccounts:team-a"}));
  const Json developer =
      invoke("kubernetes_rbac_aggregate_subject_permissions",
             {{"kind", "User"}, {"name", "developer"}, {"targetNamespace", "default"}, {"requestId", "d"}});
  // The binding to the role "gone" has to be listed with its error among developer's other
  // bindings, while the command as a whole still succeeds.
  bool missing = false;
  for (const auto& b : developer["bindings"])
    missing = missing || b.value("resolutionError", "") == "ClusterRole gone not found";
  EXPECT_TRUE(missing);
  // The role binding that names the account without a namespace grants it; the cluster
  // binding that does the same grants nothing.
  const Json worker =
      invoke("kubernetes_rbac_aggregate_subject_permissions",
             {{"kind", "ServiceAccount"}, {"name", "worker-sa"}, {"namespace", "apps"}, {"requestId", "w"}});
  // This call sends no targetNamespace, and the role binding in apps is expected all the same.
  // Comparing the full set also shows that unqualified-worker was not taken for a binding of this
  // account.
  std::set<std::string> names;
  for (const auto& b : worker["bindings"]) names.insert(b["name"].get<std::string>() + "/" + b.value("via", "direct"));
  EXPECT_EQ(names, std::set<std::string>{"deployer-binding/direct"});
}

TEST_F(LiveRbac, WhoCanAccessAnswersWhatKubectlAnswersPerSubject) {
  struct Triple {
    std::string group;
    std::string resource;
    std::string verb;
    std::string ns;
  };
  // Chosen so that some subjects are allowed and others are not. In apps, creating deployments is
  // open to worker-sa through its role binding and to system:masters, which is where the lower
  // bound of two below comes from.
  const std::vector<Triple> triples = {{"", "pods", "list", "team-a"},
                                       {"apps", "deployments", "create", "team-a"},
                                       {"apps", "deployments", "create", "apps"}};
  for (const auto& t : triples) {
    SCOPED_TRACE(t.verb + " " + t.resource);
    const Json result = invoke("kubernetes_rbac_who_can_access", {{"request",
                                                                   {{"group", t.group},
                                                                    {"resource", t.resource},
                                                                    {"verb", t.verb},
                                                                    {"targetNamespace", t.ns},
                                                                    {"namespaced", true},
                                                                    {"requestId", "who"}}}});
    EXPECT_EQ(result["truncated"], false);
    // 5 service accounts, the user developer, the groups developers, system:masters and
    // system:serviceaccounts:team-a
    EXPECT_EQ(result["evaluatedSubjects"], 9);
    int allowed_count = 0;
    for (const auto& r : result["results"]) {
      const std::string kind = r["kind"];
      const std::string name = r["name"];
      SCOPED_TRACE(kind + " " + name);
      EXPECT_FALSE(r.contains("error"));
      // With -q kubectl prints no answer and reports it through its exit status, 0 for yes, so the
      // status is what gets compared and the output is dropped.
      int status = 0;
      const std::string resource = t.group.empty() ? t.resource : t.resource + "." + t.group;
      run_command(kubectl() + " auth can-i -q " + t.verb + " " + resource + " -n " + t.ns + " " +
                      as_flags(kind, name, r.value("namespace", "")),
                  &status);
      EXPECT_EQ(r["allowed"].get<bool>(), status == 0);
      allowed_count += r["allowed"].get<bool>() ? 1 : 0;
    }
    EXPECT_GE(allowed_count, 2) << "the triple shows no difference between subjects";
  }
}

TEST_F(LiveRbac, WhoCanCheckSaysWhetherTheScanCanRunForTheSignedInUser) {
  const Json admin = invoke("kubernetes_rbac_who_can_check", {{"context", "fake"}, {"requestId", "ready-admin"}});
  EXPECT_EQ(admin, (Json{{"ready", true}, {"missing", Json::array()}}));

  // developer may list namespaces and read pods in two namespaces, nothing the scan needs
  const Json developer =
      invoke("kubernetes_rbac_who_can_check", {{"context", "fake-developer"}, {"requestId", "ready-dev"}});
  // The comparison covers the order of the missing permissions too, as they are a JSON array.
  EXPECT_EQ(developer, (Json{{"ready", false},
                             {"missing",
                              {"list serviceaccounts in all namespaces", "list rolebindings in all namespaces",
                               "list clusterrolebindings", "create subjectaccessreviews"}}}));
  // and the scan itself is refused for developer, as the check said
  auto scan = m_commands.harness.invoke("kubernetes_rbac_who_can_access", Json{{"request",
                                                                                {{"group", ""},
                                                                                 {"resource", "secrets"},
                                                                                 {"verb", "list"},
                                                                                 {"targetNamespace", "default"},
                                                                                 {"namespaced", true},
                                                                                 {"context", "fake-developer"},
                                                                                 {"requestId", "scan-dev"}}}}
                                                                              .dump());
  // The harness was called directly above because invoke would have counted this expected refusal
  // as a failure.
  EXPECT_FALSE(scan.ok) << scan.json;
}

/// The same cluster with 60 more service accounts, which a role binding of their namespace's
/// group lets read pods, behind a server that answers every 50th access review with 429.
class LiveRbacThrottled : public LiveRbac {
 protected:
  static constexpr int load_accounts = 60;
  void add_to_fixture(const std::filesystem::path& dir) override {
    Json items = Json::array();
    // Counting from 10 gives the names load-10 to load-69, all of the same length; the test below
    // picks out the first and the last by name.
    for (int i = 0; i < load_accounts; ++i) {
      items.push_back(
          object("ServiceAccount", "v1", {{"name", "load-" + std::to_string(10 + i)}, {"namespace", "apps"}}));
    }
    // The deployer role of apps allows listing pods, so this one binding lets the 60 accounts do
    // it through their group, without naming any of them.
    items.push_back(
        object("RoleBinding", "rbac.authorization.k8s.io/v1", {{"name", "apps-accounts-deploy"}, {"namespace", "apps"}},
               {{"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "Role"}, {"name", "deployer"}}},
                {"subjects", {{{"kind", "Group"}, {"name", "system:serviceaccounts:apps"}}}}}));
    test_support::write_file(dir / "load.json", Json{{"kind", "List"}, {"items", items}}.dump());
  }
  [[nodiscard]] std::vector<std::string> server_arguments() const override {
    // The request record lies beside the fixture directory, not in it, so the server does not meet
    // its own log among the cluster's files.
    return {"--throttle-reviews", "50", "--record", (m_dir / "requests.jsonl").string()};
  }
};

TEST_F(LiveRbacThrottled, WhoCanAccessAsksAThrottledReviewAgain) {
  const Json result = invoke("kubernetes_rbac_who_can_access", {{"request",
                                                                 {{"group", ""},
                                                                  {"resource", "pods"},
                                                                  {"verb", "list"},
                                                                  {"targetNamespace", "apps"},
                                                                  {"namespaced", true},
                                                                  {"requestId", "who"}}}});
  // 65 service accounts, the user developer, four groups
  EXPECT_EQ(result["totalSubjects"], 70);
  EXPECT_EQ(result["evaluatedSubjects"], 70);
  EXPECT_EQ(result["truncated"], false);
  EXPECT_FALSE(result.contains("stopReason"));
  std::size_t reviews = 0;
  std::ifstream record(m_dir / "requests.jsonl");
  // One JSON object per line. The slash before "subjectaccessreviews" keeps the
  // selfsubjectaccessreviews path from matching.
  for (std::string line; std::getline(record, line);) {
    const Json r = Json::parse(line);
    if (r["method"] == "POST" && r["target"].get<std::string>().find("/subjectaccessreviews") != std::string::npos)
      ++reviews;
  }
  // 70 subjects need 70 reviews, and the 50th is refused and sent once more, which makes 71. The
  // next refusal would come at the 100th, so one repeat is the exact number.
  EXPECT_EQ(reviews, 71U) << "the 50th review was not asked again, or more were";

  // Every answer is the server's own, and agrees with kubectl: all subjects but the load
  // accounts, and two of those (they are alike).
  bool load_allowed = false;
  for (const auto& r : result["results"]) {
    const std::string name = r["name"];
    SCOPED_TRACE(r["kind"].get<std::string>() + " " + name);
    EXPECT_FALSE(r.contains("error"));
    if (name.starts_with("load-")) {
      EXPECT_TRUE(r["allowed"].get<bool>());
      // One kubectl process per account would be slow, so the 58 between the first and the last
      // are checked only against the expected answer.
      if (name != "load-10" && name != "load-69") continue;
    }
    int status = 0;
    run_command(kubectl() + " auth can-i -q list pods -n apps " + as_flags(r["kind"], name, r.value("namespace", "")),
                &status);
    EXPECT_EQ(r["allowed"].get<bool>(), status == 0);
    // Ties the shortcut to a real yes from kubectl. It also fails if load-10 is absent from the
    // results, when the loop would have compared nothing for it.
    load_allowed = load_allowed || (name == "load-10" && status == 0);
  }
  EXPECT_TRUE(load_allowed) << "kubectl does not see the load accounts' binding";
}

}  // namespace
}  // namespace quelmar::rbac
