// The context activation and the connection test, over the real session, snapshot and
// settings; the proxy plan is a fake that records what it was asked.
#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/session_discovery.hpp"
#include "server.hpp"
#include "testing/session_fixture.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

namespace fa = fake_apiserver;
using Json = nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// The fake accepts a plan by one rule and answers with a fixed report, so a test steers the
// activation's proxy step by setting `failure`. A context name is recorded even when the step then
// fails.
struct RecordingPlans final : ContextProxyPlans {
  std::vector<std::string> applied;  // context names
  std::optional<QuelmarError> failure;
  // Any object with a `mode` key passes, whatever its value. The text for the rest becomes the
  // tail of the command's invalid-args answer, so the refusal test compares it word for word.
  std::optional<std::string> plan_decode_error(const nlohmann::json& plan) const override {
    if (plan.is_object() && plan.contains("mode")) return std::nullopt;
    return "missing field `mode`";
  }
  boost::asio::awaitable<Result<nlohmann::ordered_json>> apply_plan(const nlohmann::json&, const std::string& context,
                                                                    std::uint64_t) override {
    applied.push_back(context);
    if (failure) co_return fail(*failure);
    // The activation puts this report unchanged under `proxySetup`, and the key order matters
    // because the switch test compares the answer as text.
    co_return nlohmann::ordered_json::parse(R"({"status":"settled","kind":"none","message":null})");
  }
};

// Both contexts share cluster `k` and user `u`, so a switch between them changes the name alone.
// `user_block` has to be indented below `user:` and end in a newline, because `contexts:` is
// appended straight after it.
std::string kubeconfig_text(const std::string& current, const std::string& server, const std::string& user_block) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
         "\nclusters:\n- name: k\n  cluster:\n    server: " + server + "\nusers:\n- name: u\n  user:\n" + user_block +
         "contexts:\n- name: one\n  context:\n    cluster: k\n"
         "    user: u\n- name: two\n  context:\n    cluster: k\n    user: u\n";
}

// Runs the commands against two kubeconfig files in the test directory. The session opens with the
// home file, and `m_other` is the target of the switches; an activation test calls `begin` for a
// live id and then `activate`.
class ContextActivationTest : public test_support::SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    m_hooks = &m_session_discovery;
    m_other = (m_dir / "other.kubeconfig").string();
    write_file(home_config(), kubeconfig_text("one", "https://127.0.0.1:1", "    token: t\n"));
    write_file(m_other, kubeconfig_text("one", "https://127.0.0.1:2", "    token: t\n"));
    ASSERT_TRUE(m_registry.add_all(context_transaction::commands(m_transactions, m_kube, m_setups)));
    ASSERT_TRUE(
        m_registry.add_all(activation_commands(m_discovery, m_kube, m_settings, m_watcher, m_transactions, m_plans)));
    start();
    ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
  }
  dispatcher::Answer activate(const KubeconfigSource& source, const std::string& name, std::uint64_t id,
                              const Json& plan = Json{{"mode", "none"}}) {
    Json args = {{"source", Json::parse(settings::to_json(source).dump())},
                 {"contextName", name},
                 {"transactionId", id},
                 {"proxyPlan", plan}};
    return invoke("set_active_discovered_context", args.dump());
  }
  // Ids have to rise, since a begin with an id not above the current one is refused; counting up
  // in a member lets one test begin several times.
  std::uint64_t begin() {
    ++m_id;
    EXPECT_TRUE(invoke("begin_context_transaction", Json{{"transactionId", m_id}}.dump()).ok);
    return m_id;
  }
  std::optional<std::string> active_discovered() {
    return m_discovery.active
               ? std::optional<std::string>(m_discovery.active->source.path + "#" + m_discovery.active->name)
               : std::nullopt;
  }

  KubeconfigDiscoveryState m_discovery;
  kubeconfig_discovery::SessionDiscovery m_session_discovery{m_discovery, m_settings};
  struct NoSetups final : context_transaction::SetupCancellation {
    void cancel_running_setups() override {}
  } m_setups;
  context_transaction::ContextTransactionState m_transactions;
  RecordingPlans m_plans;
  std::string m_other;
  std::uint64_t m_id = 1000;
};

TEST_F(ContextActivationTest, SwitchesToAnotherFilesContext) {
  const auto source = KubeconfigSource::native(m_other);
  const std::string before = read_file(m_other);
  auto answer = activate(source, "two", begin());
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"kubeconfigPath":")" + m_other +
                             R"(","proxySetup":{"status":"settled","kind":"none","message":null}})");
  EXPECT_EQ(Json::parse(answer.json)["kubeconfigPath"], m_other);
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), m_other);
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "two");
  EXPECT_EQ(read_file(m_other), before) << "the source is written only with modifyKubeconfigFiles";
  // The file still selects `one`, so the snapshot can't be a plain copy; it was written from the
  // configuration held in memory.
  EXPECT_EQ(kube::read_kubeconfig_file(snapshot().string())->current_context, "two");
  EXPECT_EQ(active_discovered(), m_other + "#two");
  auto last = settings::SettingsManager::get_settings(m_settings)->last_active_context;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->context_name, "two");
  EXPECT_EQ(last->source, source);
  EXPECT_EQ(last->source_current_context, "one") << "the file's own current-context";
  EXPECT_EQ(m_plans.applied, std::vector<std::string>{"two"});

  // with modifyKubeconfigFiles on, the source takes the selection and the snapshot is its copy
  ASSERT_TRUE(settings::SettingsManager::update_settings(m_settings, [](settings::AppSettings& s) {
    s.modify_kubeconfig_files = true;
    return true;
  }));
  // The session is already on `two`, so going through `one` first makes the second activation a
  // real change, both in the session and in the file.
  ASSERT_TRUE(activate(source, "one", begin()).ok);
  ASSERT_TRUE(activate(source, "two", begin()).ok);
  EXPECT_NE(read_file(m_other).find("current-context: two"), std::string::npos);
  // With the selection written to the file and no relay in place, the activation hands no
  // in-memory configuration to the snapshot refresh.
  EXPECT_EQ(read_file(snapshot()), read_file(m_other));
}

// The cases share one session and run in order. The plan failure stands last because it leaves the
// session on the other file, while the rows before it expect the home file to be active still.
TEST_F(ContextActivationTest, RefusalsLeaveTheSessionAsItWas) {
  struct Case {
    const char* name;
    KubeconfigSource source;
    std::string context;
    bool stale_id;
    Json plan;
    std::optional<QuelmarError> plan_failure;
    std::string answer;
    bool switched;  // the session moved to the other file before the failure
  };
  const std::vector<Case> cases = {
      {"context not in its file", KubeconfigSource::native(m_other), "zz", false, Json{{"mode", "none"}}, std::nullopt,
       R"("Context 'zz' not found in kubeconfig at its source")", false},
      {"WSL source", KubeconfigSource::wsl("Ubuntu", "~/.kube/config"), "one", false, Json{{"mode", "none"}},
       std::nullopt, R"("WSL is not available on this platform")", false},
      {"older transaction", KubeconfigSource::native(m_other), "one", true, Json{{"mode", "none"}}, std::nullopt,
       R"("__CONTEXT_TRANSACTION_SUPERSEDED__")", false},
      {"plan that does not decode", KubeconfigSource::native(m_other), "one", false, Json{{"kind", "none"}},
       std::nullopt, R"("invalid args `proxyPlan` for command `set_active_discovered_context`: missing field `mode`")",
       false},
      {"plan that fails", KubeconfigSource::native(m_other), "two", false, Json{{"mode", "none"}},
       QuelmarError::other("relay broke"), R"("relay broke")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings_before =
        json::dump_compact(settings::to_json(*settings::SettingsManager::get_settings(m_settings)));
    const auto discovered_before = active_discovered();
    m_plans.failure = c.plan_failure;
    const std::uint64_t id = begin();
    // A stale id is one below the id just begun, for example 1002 after 1003 became current, which
    // fails the first check after the operation guard.
    auto answer = activate(c.source, c.context, c.stale_id ? id - 1 : id, c.plan);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.answer);
    // The plan is applied after the switch, so its failure leaves the new path active. The
    // discovered record and the settings are written after the plan step and so stay unchanged in
    // every case.
    EXPECT_EQ(test_support::idle_value(m_kube.active_path), c.switched ? m_other : home_config());
    EXPECT_EQ(active_discovered(), discovered_before);
    EXPECT_EQ(json::dump_compact(settings::to_json(*settings::SettingsManager::get_settings(m_settings))),
              settings_before);
  }
}

// Against API servers: the fake's version, one that never answers, and an untrusted plugin.
class KubeconfigConnectionTest : public ContextActivationTest {
 protected:
  std::string file_for(const fa::FakeApiServer& server, const std::string& user_block) {
    const std::string path = (m_dir / ("test-" + std::to_string(server.port()) + ".kubeconfig")).string();
    std::string text = kubeconfig_text("one", server.url(), user_block);
    // A replacement of length 0 inserts the line in front of `server:`, inside the cluster entry.
    // Without the fake's own certificate authority the client would have no reason to accept its
    // TLS certificate.
    text.replace(text.find("    server:"), 0,
                 "    certificate-authority-data: " + digest::base64_encode(server.ca().cert_pem()) + "\n");
    write_file(path, text);
    return path;
  }
  dispatcher::Answer test_connection(const std::string& path) {
    Json args = {{"source", Json::parse(settings::to_json(KubeconfigSource::native(path)).dump())},
                 {"contextName", "two"}};
    return invoke("test_kubeconfig_connection", args.dump());
  }
};

TEST_F(KubeconfigConnectionTest, AnswersTheServersVersionOrWhyNot) {
  fa::ServerOptions options;
  options.auth.tokens["t"] = fa::Identity{"tester", {}};
  fa::FakeApiServer server(options);
  server.route("GET", "/version", [](const fa::RecordedRequest&) {
    return fa::Reply::json(R"({"major":"1","minor":"32+","gitVersion":"v1.32.4"})");
  });
  // Major `1` and minor `32+` are joined as `v1.32+`; `gitVersion` plays no part in the answer.
  EXPECT_EQ(test_connection(file_for(server, "    token: t\n")).json, R"("v1.32+")");

  // an untrusted exec plugin: refused before any request
  server.clear_requests();
  auto refused = test_connection(
      file_for(server, "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: /bin/false\n"));
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), home_config()) << "the test switches nothing";

  auto missing = test_connection((m_dir / "missing").string());
  // A match at position 0 tests for the prefix alone, because the text after it holds the path and
  // the read error's detail.
  EXPECT_EQ(Json::parse(missing.json).get<std::string>().rfind("Failed to read kubeconfig '", 0), 0u) << missing.json;
}

// Takes the full ten seconds of the command's request limit, since the gate stays shut until the
// answer has been checked.
TEST_F(KubeconfigConnectionTest, AServerThatNeverAnswers) {
  fa::ServerOptions options;
  options.auth.tokens["t"] = fa::Identity{"tester", {}};
  fa::FakeApiServer server(options);
  auto gate = std::make_shared<fa::Gate>();
  server.route("GET", "/version", [gate](const fa::RecordedRequest&) {
    auto reply = fa::Reply::json(R"({"major":"1","minor":"32"})");
    reply.delay = gate;
    return reply;
  });
  // The raw string needs the delimiter `x`: the expected text contains `)` followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(test_connection(file_for(server, "    token: t\n")).json,
            R"x("Connection timed out after 10s (proxy or API server unreachable)")x");
  gate->release();
}

}  // namespace
}  // namespace quelmar::kubeconfig_discovery
