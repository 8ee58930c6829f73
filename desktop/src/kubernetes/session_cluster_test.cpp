// The session against API servers: the standalone fake-apiserver process, and the
// in-process fake where a test must hold answers back or read the requests' headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "kubernetes/client_factory.hpp"
#include "server.hpp"
#include "testing/fake_apiserver_process.hpp"
#include "testing/idle_state.hpp"
#include "testing/session_fixture.hpp"

namespace quelmar::kubernetes {
namespace {

using namespace kubernetes;

namespace fs = std::filesystem;
namespace fa = fake_apiserver;
using Json = nlohmann::json;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

using SessionClusterTest = test_support::SessionFixture;

// A kubeconfig for the in-process fake with one context "c" of user "u".
std::string kubeconfig_for(const fa::FakeApiServer& server, const Json& user,
                           const Json& cluster_extra = Json::object()) {
  Json cluster = {{"server", server.url()},
                  {"certificate-authority-data", digest::base64_encode(server.ca().cert_pem())}};
  // Keys in `cluster_extra` replace the ones above when they have the same name.
  cluster.update(cluster_extra);
  // Contexts c and d share the cluster and the user and differ in the namespace: c has none, d has
  // team-d. A test can thus switch context without changing server or credentials.
  Json config = {{"apiVersion", "v1"},
                 {"kind", "Config"},
                 {"current-context", "c"},
                 {"clusters", {{{"name", "k"}, {"cluster", cluster}}}},
                 {"users", {{{"name", "u"}, {"user", user}}}},
                 {"contexts",
                  {{{"name", "c"}, {"context", {{"cluster", "k"}, {"user", "u"}}}},
                   {{"name", "d"}, {"context", {{"cluster", "k"}, {"user", "u"}, {"namespace", "team-d"}}}}}}};
  // JSON is also valid YAML, so the dump can be read as a kubeconfig.
  return config.dump(2) + "\n";
}

// The item in the middle has no name on purpose: listings must keep its place as an empty string.
const char* const namespace_list = R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{},
  "items":[{"metadata":{"name":"default"}},{"metadata":{}},{"metadata":{"name":"team-a"}}]})";

// The server knows this one token, so a test that uses two servers with different tokens also
// notices credentials of the wrong one.
fa::ServerOptions with_token(const std::string& token) {
  fa::ServerOptions options;
  options.auth.tokens[token] = fa::Identity{"tester", {"testers"}};
  return options;
}

// Follows one start-up with a saved selection and one without, against a server in a process of
// its own.
TEST_F(SessionClusterTest, InitAndQueriesAgainstTheStandaloneFake) {
  const std::string path = (m_dir / "fake.kubeconfig").string();
  // The process is given the path at which the test then expects its kubeconfig.
  test_support::FakeApiServerProcess fake(QUELMAR_FAKE_APISERVER, std::nullopt, path);
  // A search that may match only at position 0 is a prefix test; the port is left open.
  ASSERT_EQ(fake.url().rfind("https://127.0.0.1:", 0), 0u) << fake.url();
  ScopedEnv kubeconfig("KUBECONFIG", path);
  // the saved selection: the developer's context in team-a, saved while the file's
  // current context was "fake"
  settings::PersistedActiveContext last;
  last.source = settings::KubeconfigSourceRef::native(path);
  last.context_name = "fake-developer";
  last.namespace_name = "team-a";
  // Equal to the file's own current context, so the file has not moved since the selection was
  // saved and the saved context applies. With a different value here the file's choice would win.
  last.source_current_context = "fake";
  start(last);

  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(call("kubernetes_wrapper_get_context_names"), Json::parse(R"(["fake","fake-developer"])"));
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "fake-developer");
  EXPECT_EQ(call("kubernetes_wrapper_get_current_namespace_name"), "team-a");
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","kube-system","team-a"])"));
  EXPECT_EQ(call("kubernetes_wrapper_check_connectivity"), true);
  // Naming a context probes that one, whatever the current context is.
  EXPECT_EQ(call("kubernetes_wrapper_check_connectivity", R"({"contextName":"fake"})"), true);
  // The answer is a plain JSON string, hence the quotes inside the expected text.
  EXPECT_EQ(invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"nope"})").json,
            R"("Context 'nope' was not found in kubeconfig")");

  // without a saved selection, the default kubeconfig (KUBECONFIG) as it is on disk
  ASSERT_TRUE(settings::SettingsManager::update_settings(m_settings, [](settings::AppSettings& s) {
    // Without this reset the second init would pick the developer context again.
    s.last_active_context.reset();
    return true;
  }));
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  // The file still names its first context, which also shows that the earlier init put the saved
  // selection in memory only.
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "fake");
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","kube-system","team-a"])"));
}

// Runs the same listing against servers that differ in how they treat the metadata-only form, and
// expects the same names from each along with the exact sequence of Accept headers.
TEST_F(SessionClusterTest, NamespaceNamesAreAskedForAsMetadataOnlyWithPlainJsonWhenRefused) {
  // whole objects, a nameless one, a name that is not text, and names that need escapes
  const char* const full_list = R"({"kind":"NamespaceList","apiVersion":"v1","metadata":{"resourceVersion":"9"},
    "items":[{"apiVersion":"v1","kind":"Namespace","metadata":{"name":"default","labels":{"name":"not-this"}},
              "spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}},
             {"metadata":{"labels":{}}},{"metadata":{"name":7}},"odd",
             {"status":{"name":"nor-this"},"metadata":{"uid":"u","name":"team-\u00e9\"q"}}]})";
  const char* const metadata_list = R"({"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1",
    "metadata":{"resourceVersion":"9"},
    "items":[{"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{"name":"default"}},
             {"kind":"PartialObjectMetadata","apiVersion":"meta.k8s.io/v1","metadata":{}},
             {"metadata":{"name":7}},"odd",{"metadata":{"name":"team-\u00e9\"q"}}]})";
  // One entry for each of the five items, in order: a missing name, the number 7 and the bare
  // string "odd" each become an empty string. The names under labels and status must not be
  // mistaken for the namespace's own.
  const Json expected = Json::array({"default", "", "", "", "team-\u00e9\"q"});
  // What the server does with the metadata-only request: answers in that form, answers with whole
  // objects, or answers 406.
  enum class Form { served, ignored, refused };
  struct Case {
    const char* name;
    Form form;
    std::vector<std::string> accepts;  // what the requests asked for, in order
  };
  // Plain JSON stands second in the same header, so a server that does not know the first form can
  // answer at once, without a second request.
  const std::string metadata_accept =
      "application/json;as=PartialObjectMetadataList;v=v1;g=meta.k8s.io,application/json";
  const Case cases[] = {
      {"a server that serves the form", Form::served, {metadata_accept}},
      {"a server that does not know it and sends plain JSON", Form::ignored, {metadata_accept}},
      {"a server that refuses it with 406", Form::refused, {metadata_accept, "application/json"}},
  };
  // Each server stays alive until the end of the test, and holding it by pointer keeps the
  // `server` reference valid when the vector grows. The handlers refer to `cases`, which is
  // declared earlier and so is destroyed later.
  std::vector<std::unique_ptr<fa::FakeApiServer>> servers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = *servers.emplace_back(std::make_unique<fa::FakeApiServer>(with_token("t0")));
    server.route("GET", "/api/v1/namespaces", [&c, full_list, metadata_list](const fa::RecordedRequest& r) {
      // A request without the header counts as one for plain JSON.
      const bool asks = r.header("Accept").value_or("").find("as=PartialObjectMetadataList") != std::string::npos;
      if (asks && c.form == Form::refused) {
        return fa::Reply::status_error(406, "NotAcceptable", "only the following media types are accepted");
      }
      return fa::Reply::json(asks && c.form == Form::served ? metadata_list : full_list);
    });
    // Each round points the same file at a new server; from the second round on, the change on
    // disk is all that tells the session.
    write_file(home_config(), kubeconfig_for(server, {{"token", "t0"}}));
    // Start and init happen in the first round only, so the later rounds also cover the automatic
    // re-read.
    if (servers.size() == 1) {
      start();
      ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
    }
    EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), expected);
    std::vector<std::string> accepts;
    // The whole list is compared, so an extra request, for example one made by init, would fail
    // the case too.
    for (const auto& r : server.requests()) accepts.push_back(r.header("Accept").value_or(""));
    EXPECT_EQ(accepts, c.accepts);
  }

  // a refusal of the plain form too is the listing's failure, with the server's text
  auto& strict = *servers.emplace_back(std::make_unique<fa::FakeApiServer>(with_token("t0")));
  strict.route("GET", "/api/v1/namespaces", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(406, "NotAcceptable", "nothing acceptable");
  });
  write_file(home_config(), kubeconfig_for(strict, {{"token", "t0"}}));
  // The error must carry the text of the server's second refusal, not a message about the form
  // that was tried first.
  const auto refused = invoke("kubernetes_wrapper_get_namespace_names");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("nothing acceptable"), std::string::npos) << refused.json;
  // One request for each form and no further attempt after the plain one is refused.
  EXPECT_EQ(strict.requests().size(), 2u);
}

// Checks the fallback against the separate process, where the requests can be counted only through
// the file it records.
TEST_F(SessionClusterTest, TheStandaloneFakeServesAndRefusesTheMetadataOnlyForm) {
  const std::string path = (m_dir / "fake.kubeconfig").string();
  const std::string record = (m_dir / "requests.jsonl").string();
  test_support::FakeApiServerProcess fake(QUELMAR_FAKE_APISERVER, std::nullopt, path,
                                          {"--refuse-metadata-lists", "--record", record});
  ASSERT_FALSE(fake.url().empty());
  ScopedEnv kubeconfig("KUBECONFIG", path);
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","kube-system","team-a"])"));
  // refused, then asked again as plain JSON
  const auto recorded = read_file(record);
  std::size_t listings = 0;
  // The closing quote in the search text limits the count to the listing itself; a longer path
  // such as one below a single namespace does not match.
  for (std::size_t at = recorded.find("/api/v1/namespaces\""); at != std::string::npos;
       at = recorded.find("/api/v1/namespaces\"", at + 1)) {
    ++listings;
  }
  EXPECT_EQ(listings, 2u) << recorded;
}

// Holds a listing's answer back, changes the selection in the meantime, and expects the late
// answer to be discarded instead of shown for the wrong selection.
TEST_F(SessionClusterTest, ANamespaceListingOutdatedByAChangeOfSelectionIsSuperseded) {
  fa::FakeApiServer server(with_token("t0"));
  auto gate = std::make_shared<fa::Gate>();
  // The handler keeps its own share of the gate, and the reply is not sent until the gate is
  // released.
  server.route("GET", "/api/v1/namespaces", [gate](const fa::RecordedRequest&) {
    auto reply = fa::Reply::json(namespace_list);
    reply.delay = gate;
    return reply;
  });
  write_file(home_config(), kubeconfig_for(server, {{"token", "t0"}}));
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());

  // Runs on another thread because the call returns only once the answer has come, and this thread
  // has to release it.
  auto listing = std::async(std::launch::async, [&] { return invoke("kubernetes_wrapper_get_namespace_names"); });
  // The request must have arrived before the counter moves. Otherwise the change could come before
  // the listing began, and the listing would rightly count as current.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds{10}));
  m_kube.change_counter.fetch_add(1);  // what a namespace switch or a context transaction does
  gate->release();
  auto late = listing.get();
  // The server did answer properly; the change of the counter alone turns the result into an
  // error.
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.json, R"("__SUPERSEDED__")");

  // the next listing answers, in the server's order, a nameless namespace as ""
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
}

// Takes one file through a rewrite with equal bytes, a new cluster, broken content, a repair and
// removal, without a reload or a second init.
TEST_F(SessionClusterTest, TheActiveFileRewrittenOnDiskServesItsNewClusterAtTheNextUse) {
  fa::FakeApiServer first(with_token("t1"));
  fa::FakeApiServer second(with_token("t2"));  // another CA, another address
  // Both servers send the same list, so the answer does not tell them apart; the request count and
  // the snapshot do.
  for (auto* server : {&first, &second}) {
    server->route("GET", "/api/v1/namespaces",
                  [](const fa::RecordedRequest&) { return fa::Reply::json(namespace_list); });
  }
  write_file(home_config(), kubeconfig_for(first, {{"token", "t1"}}));
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
  // The rewrites below contain no namespace for context c, so finding team-a later proves that it
  // was carried over from memory.
  ASSERT_TRUE(call("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-a"})").is_null());
  ASSERT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
  // Holding a share keeps this client alive, so a new client cannot turn up at the same address
  // and pass the comparison below.
  const auto client = test_support::idle_value(m_kube.entries).at(home_config()).client;

  // the same bytes written again: the client and its connections stay
  write_file(home_config(), kubeconfig_for(first, {{"token", "t1"}}));
  ASSERT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
  // The file was read again, but with the namespace put back the configuration equals the old one,
  // and so the entry gets its client back.
  EXPECT_EQ(test_support::idle_value(m_kube.entries).at(home_config()).client, client);

  // the cluster's certificate and address change on disk: no reload is asked for
  write_file(home_config(), kubeconfig_for(second, {{"token", "t2"}}));
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
  // Exactly one listing reached the new server, so the answer above came from there.
  EXPECT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(call("kubernetes_wrapper_get_current_namespace_name"), "team-a") << "the in-memory selection carries over";
  EXPECT_EQ(call("kubernetes_wrapper_check_connectivity"), true);
  const auto snapshot_text = read_file(snapshot());
  EXPECT_NE(snapshot_text.find(second.url()), std::string::npos) << "terminals' kubectl follows too";

  // broken: every use says where, and the previous copy serves nothing
  write_file(home_config(), "apiVersion: v1\nclusters:\n- name: k\n  cluster: [unclosed\n");
  // One command needs the server and the other only reads names from memory, yet both must fail.
  // The second failure also shows that the first one did not mark the broken file as read.
  for (const char* command : {"kubernetes_wrapper_get_namespace_names", "kubernetes_wrapper_get_context_names"}) {
    SCOPED_TRACE(command);
    auto broken = invoke(command);
    ASSERT_FALSE(broken.ok);
    // This error is an object with a code and a message, not a bare string.
    const auto error = Json::parse(broken.json);
    EXPECT_EQ(error["code"], "kubeconfigInvalid");
    const std::string message = error["message"];
    // The prefix is fixed; the cause after it comes from the parser, so only its mention of a line
    // and a column is checked.
    EXPECT_EQ(message.rfind("Could not load kubeconfig '" + home_config() + "': ", 0), 0u) << message;
    EXPECT_NE(message.find("line"), std::string::npos) << message;
    EXPECT_NE(message.find("column"), std::string::npos) << message;
  }
  // the first valid version loads by itself
  write_file(home_config(), kubeconfig_for(first, {{"token", "t1"}}));
  // No init is needed after the repair: the stamp differs from that of the last good copy, so the
  // file is read again.
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
  EXPECT_NE(read_file(snapshot()).find(first.url()), std::string::npos);

  // a file that is gone leaves the loaded copy serving
  fs::remove(home_config());
  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
}

// Goes through the life of a trust decision: refusal before any plugin runs, inspection, trust by
// fingerprint, use, and the loss of trust when the configuration changes.
TEST_F(SessionClusterTest, ExecPluginsRunOnlyOnceTrustedWithTheirArgumentsAsGiven) {
  // The server accepts the very token the plugin prints, so a successful listing means the plugin
  // ran.
  fa::FakeApiServer server(with_token("exec-token-1"));
  server.route("GET", "/api/v1/namespaces", [](const fa::RecordedRequest&) { return fa::Reply::json(namespace_list); });
  const fs::path marker = m_dir / "plugin-ran";
  const fs::path plugin = m_dir / "token-plugin";
  // The script appends each argument as a line to the marker file and prints a credential. Because
  // it appends, an exact comparison of the marker also shows how often it ran.
  write_file(plugin, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + marker.string() +
                         "'\nprintf '%s' '{\"apiVersion\":\"client.authentication.k8s.io/v1beta1\","
                         "\"kind\":\"ExecCredential\",\"status\":{\"token\":\"exec-token-1\"}}'\n");
  fs::permissions(plugin, fs::perms::owner_all);
  // Contains a command substitution, a separator and a pipe. If a shell ever evaluated it, the
  // file named in it would appear.
  const std::string hostile = "$(touch " + (m_dir / "pwned").string() + "); echo x | tee";
  // The configuration that gets trusted; the changed variants further down each start from a copy
  // of it.
  const Json exec = {{"apiVersion", "client.authentication.k8s.io/v1beta1"},
                     {"command", plugin.string()},
                     {"args", {"--flag", hostile}},
                     {"env", {{{"name", "A"}, {"value", "1"}}}}};
  const fs::path path = home_config();
  write_file(path, kubeconfig_for(server, {{"exec", exec}}));
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());

  const std::string untrusted =
      R"("This kubeconfig uses an exec credential plugin that has not been explicitly trusted")";
  // The listing, both kinds of probe and the stream client below must refuse with the same text,
  // since each could otherwise start the plugin.
  EXPECT_EQ(invoke("kubernetes_wrapper_get_namespace_names").json, untrusted);
  EXPECT_EQ(invoke("kubernetes_wrapper_check_connectivity").json, untrusted);
  EXPECT_EQ(invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"d"})").json, untrusted);
  // Long-lived streams get their client by another function than the commands do, so it is called
  // here directly.
  auto refused_factory = [&]() -> boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> {
    const std::optional<std::string> none;
    const std::optional<settings::KubeconfigSourceRef> no_source;
    co_return co_await long_lived_stream_client(m_kube, none, no_source);
  };
  EXPECT_EQ(test_support::run_on(*m_harness, std::move(refused_factory)).error().message(),
            "This kubeconfig uses an exec credential plugin that has not been explicitly trusted");
  // The refusal must come before any effect: the plugin has not run and the server has seen no
  // request.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(server.requests().empty());

  const Json source = {{"type", "native"}, {"path", path.string()}};
  auto inspect = [&](const std::string& context) {
    return call("inspect_exec_credential", Json{{"source", source}, {"contextName", context}}.dump());
  };
  // The fingerprint from the inspection is handed back when trusting, which ties the trust to the
  // configuration that was inspected.
  const Json preflight = inspect("c");
  ASSERT_TRUE(preflight["requiresConfirmation"]);
  const std::string fingerprint = preflight["credential"]["fingerprint"];
  EXPECT_TRUE(
      call("trust_exec_credential", Json{{"source", source}, {"contextName", "c"}, {"fingerprint", fingerprint}}.dump())
          .is_null());
  EXPECT_FALSE(inspect("c")["requiresConfirmation"]);
  {
    // what the next start-up loads
    kv_store::reset_registry_for_tests();
    // A new state starts with no trust in memory, so the answer below can only come from what was
    // loaded from the store.
    KubeState next_run;
    next_run.exec_trust.load(*exec_trust_store_path());
    EXPECT_TRUE(next_run.exec_trust.is_trusted(fingerprint));
  }

  EXPECT_EQ(call("kubernetes_wrapper_get_namespace_names"), Json::parse(R"(["default","","team-a"])"));
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The last request carries the token from the plugin's output as its bearer token.
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer exec-token-1");
  // the plugin got its arguments as separate words, nothing went through a shell
  EXPECT_EQ(read_file(marker), "--flag\n" + hostile + "\n");
  EXPECT_FALSE(fs::exists(m_dir / "pwned"));
  // trust covers the context: the same plugin under context "d" is asked about again
  EXPECT_TRUE(inspect("d")["requiresConfirmation"]);
  EXPECT_EQ(invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"d"})").json, untrusted);

  // any change of a fingerprinted field makes the plugin untrusted again
  struct Change {
    // Names a variant for the failure trace and holds the edit that makes it.
    const char* what;
    std::function<void(Json&)> edit;
  };
  // Each edit touches one aspect of the plugin's configuration, so a field left out of the
  // fingerprint shows up as one failing case.
  const Change changes[] = {
      {"command", [&](Json& e) { e["command"] = plugin.string() + "-2"; }},
      {"arguments", [](Json& e) { e["args"].push_back("--more"); }},
      {"argument order",
       [&](Json& e) {
         // The same two arguments in reverse: the order is part of the fingerprint.
         e["args"] = {hostile, "--flag"};
       }},
      {"environment", [](Json& e) { e["env"][0]["value"] = "2"; }},
      {"no arguments instead of none", [](Json& e) { e["args"] = Json::array(); }},
      {"api version",
       [](Json& e) {
         e["apiVersion"] = "client.authentication.k8s.io/v1";
         // The v1 form of the exec API requires this field, so the variant needs it to be a valid
         // configuration.
         e["interactiveMode"] = "Never";
       }},
      {"cluster info", [](Json& e) { e["provideClusterInfo"] = true; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Starts from the trusted configuration each time, so the edits do not add up and each one
    // alone must cost the trust.
    Json changed = exec;
    change.edit(changed);
    write_file(path, kubeconfig_for(server, {{"exec", changed}}));
    ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
    EXPECT_EQ(invoke("kubernetes_wrapper_get_namespace_names").json, untrusted);
    EXPECT_TRUE(inspect("c")["requiresConfirmation"]);
  }
  // a change outside the plugin's configuration keeps the trust
  write_file(path, kubeconfig_for(server, {{"exec", exec}}, {{"tls-server-name", "127.0.0.1"}}));
  // The added field belongs to the cluster, not to the plugin, and so leaves the fingerprint as it
  // was.
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_FALSE(inspect("c")["requiresConfirmation"]);
  // and the same file under another path is another plugin
  const fs::path moved = m_dir / "moved.kubeconfig";
  // A byte-for-byte copy, so the path is the only difference between the two inspections.
  write_file(moved, read_file(path));
  EXPECT_TRUE(call("inspect_exec_credential",
                   Json{{"source", {{"type", "native"}, {"path", moved.string()}}}, {"contextName", "c"}}
                       .dump())["requiresConfirmation"]);
}

// Checks the time limit of the probe, and that a failure is logged as a warning once and at debug
// level while it lasts, until a success resets that.
TEST_F(SessionClusterTest, ProbeAnswersWithinItsLimitAndLogsARepeatedFailureOnce) {
  LogCapture logs{std::string(log_target)};
  fa::FakeApiServer server(with_token("t0"));
  // Stays closed during the timed probes, so their answers cannot arrive and the limit itself has
  // to end them.
  auto never = std::make_shared<fa::Gate>();
  server.route("GET", "/api/v1/namespaces", [never](const fa::RecordedRequest&) {
    auto reply = fa::Reply::json(namespace_list);
    reply.delay = never;
    return reply;
  });
  const fs::path path = home_config();
  write_file(path, kubeconfig_for(server, {{"token", "t0"}}));
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());

  const std::string timed_out = "Connectivity check timed out for current context";
  // The first round gives the warning, the second the debug line; the answer to the caller is the
  // same in both.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto began = std::chrono::steady_clock::now();
    auto a = invoke("kubernetes_wrapper_check_connectivity");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(
        a.json,
        R"json({"code":"timeout","message":"Connection timed out after 10s (proxy or API server unreachable)"})json");
    // The lower bound rules out an early failure of another kind; the upper one leaves three
    // seconds for a slow machine.
    EXPECT_GE(took, std::chrono::seconds{10});
    EXPECT_LT(took, std::chrono::seconds{13});
  }
  EXPECT_EQ(logs.count(log::Level::warn, timed_out), 1);
  EXPECT_EQ(logs.count(log::Level::debug, timed_out), 1);
  // Two failures leave a single key, and its presence is what makes the second one a repetition.
  EXPECT_EQ(test_support::idle_value(m_kube.failing_probes), (std::set<std::string>{path.string() + "\n"}));
  // the probe without a context name renewed the entry's client, even though it failed
  {
    // The entries are reached through an awaitable lock, so the check runs as a coroutine on the
    // harness.
    auto has_client = [&]() -> boost::asio::awaitable<bool> {
      auto entries = co_await m_kube.entries.lock();
      co_return entries->at(path.string()).client != nullptr;
    };
    EXPECT_TRUE(test_support::run_on(*m_harness, std::move(has_client)));
  }

  // Lets the held answers go before the route is replaced by one that answers at once.
  never->release();
  server.clear_routes();
  server.route("GET", "/api/v1/namespaces", [](const fa::RecordedRequest&) { return fa::Reply::json(namespace_list); });
  EXPECT_EQ(call("kubernetes_wrapper_check_connectivity"), true);
  EXPECT_EQ(logs.count(log::Level::info, "Connectivity restored for current context"), 1);
  EXPECT_TRUE(test_support::idle_value(m_kube.failing_probes).empty());
  // A second success in a row must not log the recovery again, so the count below stays at 1.
  EXPECT_EQ(call("kubernetes_wrapper_check_connectivity"), true);
  EXPECT_EQ(logs.count(log::Level::info, "Connectivity restored for current context"), 1);

  // a refused request: the root cause, at Warn the first time only
  server.clear_routes();
  server.route("GET", "/api/v1/namespaces", [](const fa::RecordedRequest&) {
    return fa::Reply::status_error(403, "Forbidden", "namespaces is forbidden: User \"tester\" cannot list");
  });
  // The success above cleared the record of failures, so the first of these two attempts is a new
  // failure and warns again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto a = invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"d"})");
    EXPECT_FALSE(a.ok);
    // The server's own reason must reach the caller, not just the fact that the probe failed.
    EXPECT_NE(a.json.find("namespaces is forbidden"), std::string::npos) << a.json;
  }
  EXPECT_EQ(logs.count(log::Level::warn, "Connectivity check failed for current context"), 1);
  EXPECT_EQ(logs.count(log::Level::debug, "Connectivity check failed for current context"), 1);
}

// The build of a client waits on its certificate authority file (a FIFO the test feeds),
// so the test can change the entry while the build runs.
TEST_F(SessionClusterTest, ASlowBuildNeverStoresAClientForAnOlderSelection) {
  fa::FakeApiServer server(with_token("t0"));
  const fs::path fifo = m_dir / "ca.pem";
  // Opening a FIFO for reading waits for a writer, which stops the build at a known point for as
  // long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto config = Json::parse(kubeconfig_for(server, {{"token", "t0"}}));
  // The inline certificate has to go, so that the build must read the authority from the file.
  config["clusters"][0]["cluster"].erase("certificate-authority-data");
  config["clusters"][0]["cluster"]["certificate-authority"] = fifo.string();
  const fs::path path = home_config();
  write_file(path, config.dump(2));
  start();
  // Nothing feeds the FIFO yet, so init can finish only because it does not read the certificate
  // authority.
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());

  struct Case {
    const char* what;
    std::function<boost::asio::awaitable<void>()> change;
  };
  const Case cases[] = {
      {"current context switched",
       [&]() -> boost::asio::awaitable<void> {
         // The change can take this lock only if the build does not hold it while it waits for the
         // file.
         auto entries = co_await m_kube.entries.lock();
         entries->at(path.string()).set_current_context("d");
       }},
      {"proxy-url changed",
       [&]() -> boost::asio::awaitable<void> {
         auto entries = co_await m_kube.entries.lock();
         entries->at(path.string()).note_proxy_url_changed();
       }},
      {"entry replaced",
       [&]() -> boost::asio::awaitable<void> {
         // Loads the same unchanged file, so the configuration is equal; a build that began for
         // the replaced entry must still not store its client.
         auto reloaded = co_await load_and_cache_entry(m_kube, path.string(), std::nullopt);
         EXPECT_TRUE(reloaded);
       }},
  };
  // Rebuilds the entry's client, runs `change` while the build waits for its CA, and
  // answers whether the entry holds a client afterwards.
  auto rebuild_while = [&](std::function<boost::asio::awaitable<void>()> change) {
    auto build = [&]() -> boost::asio::awaitable<Result<void>> {
      co_return co_await rebuild_client_for_entry(m_kube, path.string());
    };
    // Started without waiting for it, since the build cannot finish until the certificate is
    // written below.
    auto building = test_support::start_on(*m_harness, std::move(build));
    // opening the FIFO for writing waits until the build has opened it for reading
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // Runs to its end while the build is still waiting, so the change always falls between the
    // build's start and its attempt to store.
    test_support::run_on(*m_harness, std::move(change));
    const std::string& pem = server.ca().cert_pem();
    // The certificate is sent in one write, and the close after it gives the build its end of
    // file; without that it would go on waiting.
    EXPECT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fd);
    // A build whose client is dropped still reports success, so only the entry shows the
    // difference.
    EXPECT_TRUE(building.get());
    auto stored = [&]() -> boost::asio::awaitable<bool> {
      auto entries = co_await m_kube.entries.lock();
      co_return entries->at(path.string()).client != nullptr;
    };
    return test_support::run_on(*m_harness, std::move(stored));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No case may leave a client behind. The unchanged run that follows is the counterpart: it
    // shows that the same steps do store one when nothing interferes.
    EXPECT_FALSE(rebuild_while(c.change));
  }
  // unchanged meanwhile: the build stores its client
  EXPECT_TRUE(rebuild_while([]() -> boost::asio::awaitable<void> { co_return; }));
}

}  // namespace
}  // namespace quelmar::kubernetes
