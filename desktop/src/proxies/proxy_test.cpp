/*
 * Checks that a JSON proxy plan is decoded, carried out under a context transaction and answered
 * with a status report, both by direct calls and through named commands. Table tests cover
 * decoding, secret wiping and report text without shared state. The fixtures hold a kubeconfig in
 * memory, apply a plan through ActivationProxyPlans and then look at what it left behind: the
 * relay or header forwarder, the cluster's proxy-url, the saved user URL, the snapshot file and
 * the change counter. A transaction has to be begun before a plan carrying its id is applied.
 * Relays and forwarders listen on real loopback ports, while the SSH side is a test core whose
 * connect can be held or refused.
 */
#include "proxies/proxy.hpp"
#include "proxies/http_header_proxy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "json/json.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "runtime/asio.hpp"
#include "runtime/notify.hpp"
#include "testing/command_harness.hpp"
#include "testing/idle_state.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kubernetes::proxy {
namespace {

using Json = nlohmann::json;
namespace asio = boost::asio;

// Leaves out localPort and useProxyDns, which the decoder also requires, so a case must pass them
// to ssh_plan or expect a "missing field" refusal.
constexpr std::string_view ssh_plan_base =
    R"("mode":"sshSocks","sshHost":"bastion","sshPort":22,"sshUsername":"me","enableWslListener":false)";

// Takes extra as bare JSON members without braces. The comma is added only when there is something
// after it, because a trailing comma would fail in the parser instead of reaching the decoder.
std::string ssh_plan(std::string_view extra) {
  return "{" + std::string(ssh_plan_base) + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// Runs each plan text through parse and then decode. An accepted plan is checked by its mode
// alone, a refused one by the exact error text, so a reworded decoder message fails here.
TEST(ContextProxyPlanTest, Decoding) {
  using Mode = ContextProxyPlan::Mode;
  struct Case {
    std::string plan;
    std::optional<Mode> mode;  // none: refused with `error`
    std::string error;
  };
  // The localPort rows walk the edges of a 16-bit port: 0 and 65535 are accepted, 70000 and -1 are
  // refused. Unknown members such as "anything" are ignored, variant names are case-sensitive
  // ("None" is refused), and a header may be an object or an array of exactly two strings.
  const Case cases[] = {
      {R"({"mode":"deferred"})", Mode::deferred, ""},
      {R"({"mode":"none","anything":1})", Mode::none, ""},
      {R"({"mode":"directSocks"})", Mode::direct_socks, ""},
      {R"({"mode":"invalid","message":"no bastion"})", Mode::invalid, ""},
      {R"({"mode":"httpHeaders","headers":[],"enableWslListener":false})", Mode::http_headers, ""},
      {R"({"mode":"httpHeaders","headers":[],"enableWslListener":false,"expectedUpstream":null})", Mode::http_headers,
       ""},
      {ssh_plan(R"("localPort":1080,"useProxyDns":true)"), Mode::ssh_socks, ""},
      {ssh_plan(R"("localPort":0,"useProxyDns":true)"), Mode::ssh_socks, ""},
      {ssh_plan(R"("localPort":65535,"useProxyDns":true)"), Mode::ssh_socks, ""},
      {ssh_plan(R"("localPort":70000,"useProxyDns":true)"), std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {ssh_plan(R"("localPort":-1,"useProxyDns":true)"), std::nullopt, "invalid value: integer `-1`, expected u16"},
      {ssh_plan(R"("localPort":1080)"), std::nullopt, "missing field `useProxyDns`"},
      {R"({"mode":"None"})", std::nullopt,
       "unknown variant `None`, expected one of `deferred`, `none`, `directSocks`, `httpHeaders`, `sshSocks`, "
       "`invalid`"},
      {R"({"kind":"none"})", std::nullopt, "missing field `mode`"},
      {R"("none")", std::nullopt, "invalid type: string \"none\", expected internally tagged enum ContextProxyPlan"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum ContextProxyPlan"},
      {R"({"mode":"invalid"})", std::nullopt, "missing field `message`"},
      {R"({"mode":"httpHeaders","headers":[]})", std::nullopt, "missing field `enableWslListener`"},
      {R"({"mode":"httpHeaders","headers":[{"name":"X-A"}],"enableWslListener":false})", std::nullopt,
       "missing field `value`"},
      {R"({"mode":"httpHeaders","headers":[["X-A"]],"enableWslListener":false})", std::nullopt,
       "invalid length 1, expected struct ProxyHeaderInput with 2 elements"},
      {R"({"mode":"httpHeaders","headers":[["X-A","1","2"]],"enableWslListener":false})", std::nullopt,
       "invalid length 3, expected fewer elements in array"},
      {R"({"mode":"httpHeaders","headers":[{"name":"X-A","value":7}],"enableWslListener":false})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    auto parsed = json::parse(c.plan);
    // The text itself must be valid JSON even in the refusal rows. Otherwise a typo in the table
    // could pass for a decoding error.
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto decoded = json::decode<ContextProxyPlan>(*parsed);
    if (c.mode) {
      ASSERT_TRUE(decoded) << decoded.error().message;
      EXPECT_EQ(decoded->mode, *c.mode);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
  // Duplicate keys are refused by the strict reader before any decoding.
  for (const char* text :
       {R"({"mode":"none","mode":"deferred"})", R"({"mode":"invalid","message":"a","message":"b"})"}) {
    SCOPED_TRACE(text);
    auto parsed = json::parse(text);
    ASSERT_FALSE(parsed);
    // Only the start of the message is compared because the two texts repeat different keys, mode
    // and message.
    EXPECT_TRUE(parsed.error().message.starts_with("duplicate field `")) << parsed.error().message;
  }
}

// Looks at the decoded values rather than the mode alone, for the two modes that carry connection
// settings.
TEST(ContextProxyPlanTest, FieldsOfTheRelayModes) {
  auto ssh = json::decode<ContextProxyPlan>(
      *json::parse(ssh_plan(R"("localPort":1080,"useProxyDns":true,"sshPassword":"s3cret","sshPrivateKeyPath":"/k")")));
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->ssh_socks.local_port, 1080);
  EXPECT_EQ(ssh->ssh_socks.ssh_host, "bastion");
  EXPECT_EQ(ssh->ssh_socks.ssh_port, 22);
  EXPECT_TRUE(ssh->ssh_socks.use_proxy_dns);
  ASSERT_TRUE(ssh->ssh_socks.ssh_password);
  EXPECT_EQ(ssh->ssh_socks.ssh_password->expose(), "s3cret");
  EXPECT_EQ(ssh->ssh_socks.ssh_private_key_path, "/k");

  // A password given as null and a key path that is absent both decode to an empty optional, so
  // later code needs only one check for "not set".
  auto bare =
      json::decode<ContextProxyPlan>(*json::parse(ssh_plan(R"("localPort":1,"useProxyDns":false,"sshPassword":null)")));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->ssh_socks.ssh_password);
  EXPECT_FALSE(bare->ssh_socks.ssh_private_key_path);

  // Mixes both header spellings in one list to show that they end up as the same struct. The
  // unknown member "extra" is skipped without shifting or refusing the entry.
  auto headers = json::decode<ContextProxyPlan>(
      *json::parse(R"({"mode":"httpHeaders","headers":[{"name":"X-A","value":"v1","extra":1},["X-B","v2"]],)"
                   R"("enableWslListener":true,"expectedUpstream":"http://proxy:3128"})"));
  ASSERT_TRUE(headers) << headers.error().message;
  ASSERT_EQ(headers->http_headers.headers.size(), 2u);
  EXPECT_EQ(headers->http_headers.headers[1].name, "X-B");
  EXPECT_EQ(headers->http_headers.headers[1].value.expose(), "v2");
  EXPECT_TRUE(headers->http_headers.enable_wsl_listener);
  EXPECT_EQ(headers->http_headers.expected_upstream, "http://proxy:3128");
}

// The wipe changes the parsed JSON tree in place and keeps its shape: the keys and array slots
// stay, and neighbours such as sshHost and the header name keep their text. Both header spellings
// have to be handled, since the value sits under a key in one and at index 1 in the other.
TEST(ContextProxyPlanTest, SecretsOfTheJsonFormAreWipedAfterDecoding) {
  Json ssh = Json::parse(ssh_plan(R"("localPort":1,"useProxyDns":true,"sshPassword":"s3cret")"));
  Json headers = Json::parse(
      R"({"mode":"httpHeaders","headers":[{"name":"X-A","value":"v1"},["X-B","v2"]],"enableWslListener":false})");
  wipe_plan_secrets(ssh);
  wipe_plan_secrets(headers);
  EXPECT_EQ(ssh["sshPassword"], "");
  EXPECT_EQ(ssh["sshHost"], "bastion");
  EXPECT_EQ(headers["headers"][0]["value"], "");
  EXPECT_EQ(headers["headers"][0]["name"], "X-A");
  EXPECT_EQ(headers["headers"][1][1], "");
}

// Compares whole strings, so the member order status, kind, message is fixed too. An absent
// message is written as null rather than left out, and quotes inside a message are escaped.
TEST(ContextProxyPlanTest, ReportEncoding) {
  struct Case {
    ProxySetupReport report;
    const char* json;
  };
  const Case cases[] = {
      {proxy_report("settled", "socks", std::nullopt), R"({"status":"settled","kind":"socks","message":null})"},
      {proxy_report("error", "httpHeaders", "bad \"header\""),
       R"({"status":"error","kind":"httpHeaders","message":"bad \"header\""})"},
      {proxy_report("deferred", "none", std::nullopt), R"({"status":"deferred","kind":"none","message":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump_compact(to_json(c.report)), c.json);
}

/// The snapshot as the proxy operations write it, into a data folder of the test's own; a
/// watcher state without its thread counts the writes (each asks for the snapshot's watch).
class SnapshotRecorder {
 public:
  // The constructor body runs after all members are built, so m_state already exists here although
  // it is declared after slot.
  SnapshotRecorder() { slot.set(m_state.get()); }

  kubeconfig_watcher::WatcherSlot slot;

  // Returns the total since construction, not the number since the last call. Each call drains the
  // channel and adds to m_writes, so asking twice without a new write gives the same number;
  // messages of other kinds are consumed and not counted.
  std::size_t writes() {
    std::optional<kubeconfig_watcher::WatcherMsg> message;
    // The deadline is the present moment, so the loop takes what is already queued and ends
    // without waiting for more.
    while (m_channel->receive_until(std::chrono::steady_clock::now(), message) ==
           kubeconfig_watcher::MessageChannel::Status::message) {
      if (std::holds_alternative<kubeconfig_watcher::msg::EnsureSnapshotWatched>(*message)) ++m_writes;
    }
    return m_writes;
  }
  // Reads the snapshot back from disk. A missing file is recorded as a failure but still yields an
  // empty Kubeconfig, so tests that index clusters[0] first assert that a write took place.
  kube::Kubeconfig last() {
    auto written =
        kube::read_kubeconfig_file((m_dir.path() / "data" / "io.quelmar.ide" / "active-kubeconfig.yaml").string());
    EXPECT_TRUE(written) << "no snapshot was written";
    return written ? *written : kube::Kubeconfig{};
  }

 private:
  // Must stay ahead of m_data, which takes its path from this directory. Members are destroyed in
  // reverse order, so the environment override also ends before the directory object does.
  test_support::TempDir m_dir;
  test_support::ScopedEnv m_data{"XDG_DATA_HOME", (m_dir.path() / "data").string()};
  // Shared with the watcher state: the state is given the channel to send into, and writes() reads
  // from the same one.
  std::shared_ptr<kubeconfig_watcher::MessageChannel> m_channel =
      std::make_shared<kubeconfig_watcher::MessageChannel>();
  std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> m_state =
      std::make_unique<kubeconfig_watcher::KubeconfigWatcherState>(
          std::make_shared<kubeconfig_watcher::SelfWriteMap>(), std::make_shared<kubeconfig_watcher::SharedSelection>(),
          m_channel);
  std::size_t m_writes = 0;
};

/// A tunnel that serves nobody: the relay only has to listen.
class IdleTunnel final : public socks_proxy::RelayTunnel {
 public:
  // Finishes at once, so a connection handed to this tunnel is never relayed.
  asio::awaitable<void> serve(socks_proxy::RelayConnection) override { co_return; }
  asio::awaitable<Result<void>> disconnect() override { co_return Result<void>{}; }
};

/// Connects at once, fails with `refuse`, or waits while `hold` is set.
class GatedCore final : public socks_proxy::RelayCore {
 public:
  // Atomic, like connecting, because the test thread changes or polls them while connect may be
  // running on the harness executor.
  std::atomic<bool> hold{false};
  std::atomic<int> connecting{0};
  // A plain optional, so set it only while no connect is running, as the failure test does between
  // two set-ups.
  std::optional<std::string> refuse;
  std::optional<std::string> password_seen;
  runtime::Notify released;

  asio::awaitable<Result<std::shared_ptr<socks_proxy::RelayTunnel>>> connect(
      const socks_proxy::SocksProxyConfig& config, std::shared_ptr<socks_proxy::HostKeyRejection>) override {
    // Copies the text out before anything can suspend. The relay's own config loses its password
    // once the tunnel is up, so this copy is how a test can tell that the password arrived.
    if (config.ssh_password) password_seen = std::string(config.ssh_password->expose());
    // Counted before the gate, so a test that sees 1 knows the set-up has got as far as connecting
    // and can be interrupted there.
    ++connecting;
    for (;;) {
      // The generation has to be read before hold. If hold is cleared and notify_all called
      // between the check and the wait, the wait is given the older generation and does not sleep
      // through that wake-up.
      const auto seen = released.generation();
      if (!hold.load()) break;
      co_await released.wait(seen);
    }
    // Looked at after the gate, so a held connect can still end in a refusal.
    if (refuse) co_return fail(QuelmarError::other(*refuse));
    co_return std::shared_ptr<socks_proxy::RelayTunnel>(std::make_shared<IdleTunnel>());
  }
};

// Three contexts for three outcomes: via-socks has a socks5 URL that can be rewritten, via-socks5h
// has one that is left alone, and dangling names a cluster that does not exist. A rewrite without
// a context is expected to change the cluster that current-context leads to, which is socks.
constexpr std::string_view kubeconfig_text = R"(apiVersion: v1
kind: Config
clusters:
- name: socks
  cluster:
    server: https://127.0.0.1:6443
    proxy-url: socks5://user:pw@127.0.0.1:1080
- name: h
  cluster:
    server: https://127.0.0.1:6444
    proxy-url: socks5h://127.0.0.1:1080
contexts:
- name: via-socks
  context: {cluster: socks}
- name: via-socks5h
  context: {cluster: h}
- name: dangling
  context: {cluster: gone}
current-context: via-socks
users: []
)";

// Each test gets its own state, harness and data folder. No relay runs and no transaction is begun
// until the test asks for it.
class ProxyPlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = kube::parse_kubeconfig(kubeconfig_text);
    ASSERT_TRUE(parsed);
    KubeConfigEntry entry;
    entry.config = std::move(*parsed);
    // The path is the key under which entries, saved proxy-urls and the active kubeconfig are
    // matched, so the same string has to be used for all of them.
    test_support::idle_value(kube.entries).emplace(path, std::move(entry));
    test_support::idle_value(kube.active_path) = path;
  }

  // Waits for the coroutine and hands back its result, so lambdas passed here may capture locals
  // by reference.
  template <class Make>
  auto run(Make make) {
    return test_support::run_coroutine(harness.executor(), std::move(make));
  }
  // A failed ASSERT in this helper leaves only the helper; the test goes on and would then report
  // its plan as superseded.
  void begin(std::uint64_t id) {
    ASSERT_TRUE(run([&] { return transactions.begin(id); }));
  }
  /// Starts a relay with an idle tunnel and puts it into the slot, as a tunnel set-up does.
  std::uint16_t start_relay() {
    // Built from an empty config, because the test core needs no host or user to connect.
    auto relay = std::make_unique<socks_proxy::SocksProxy>(socks_proxy::SocksProxyConfig{}, core);
    // EXPECT rather than ASSERT, since a GoogleTest ASSERT returns void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(run([&] { return relay->start(false); }));
    // Read before the move below, which leaves the local pointer null.
    const auto port = relay->bound_port();
    proxies.relay->relay = std::move(relay);
    return port;
  }
  // Gives an empty optional both for a cluster without a proxy-url and for an unknown name, so a
  // misspelt name looks like a missing URL.
  std::optional<std::string> proxy_url(const std::string& cluster) {
    for (const auto& c : test_support::idle_value(kube.entries).at(path).config.clusters) {
      if (c.name == cluster) return c.cluster->proxy_url;
    }
    return std::nullopt;
  }
  Result<void> rewrite(std::optional<std::string> context, std::optional<Transaction> t = std::nullopt) {
    return run([&] { return rewrite_socks_proxy_host_core(context, t, services); });
  }
  // Folds both kinds of outcome into one string for comparison. A set-up that fails still returns
  // a report, with status "error" inside the JSON; only a failed Result, such as that of a
  // superseded transaction, gets the "error: " prefix.
  std::string apply(const std::string& plan_json, std::uint64_t id, ActivationProxyPlans* with = nullptr,
                    const std::string* for_context = nullptr) {
    const Json plan = Json::parse(plan_json);
    ActivationProxyPlans& applying = with != nullptr ? *with : plans;
    const std::string& context = for_context != nullptr ? *for_context : context_name;
    auto report = run([&] { return applying.apply_plan(plan, context, id); });
    if (!report) return "error: " + report.error().message();
    return json::dump_compact(*report);
  }

  const std::string path = "/home/u/.kube/config";
  const std::string context_name = "via-socks";
  dispatcher::Registry registry;
  test_support::Harness harness{registry, 4};
  KubeState kube;
  socks_proxy::ProxyState proxies;
  SnapshotRecorder snapshots;
  context_transaction::ContextTransactionState transactions;
  std::shared_ptr<GatedCore> core = std::make_shared<GatedCore>();
  // Built from the members above it, as plans is from this one. Members are initialised in
  // declaration order, so moving either of them up would hand over objects that do not exist yet.
  ProxyServices services{kube, proxies, snapshots.slot, core};
  ActivationProxyPlans plans{services, transactions};
};

// Follows one cluster through rewrite, relay restart, second rewrite and restore. The user's URL
// has to survive all of it, although the cluster holds a relay URL for most of the time.
TEST_F(ProxyPlanFixture, RewriteUsesTheBoundPortAndKeepsTheFirstSavedUrl) {
  EXPECT_EQ(rewrite(std::nullopt).error().message(), no_relay_message);
  const auto first_port = start_relay();
  ASSERT_TRUE(rewrite(std::nullopt));
  // This reference is good only until the relay is removed below, so the expected URL is built
  // before that.
  const auto& relay = *proxies.relay->relay;
  EXPECT_EQ(proxy_url("socks"), "socks5://quelmar:" + std::string(relay.credential()->token().expose()) +
                                    "@127.0.0.1:" + std::to_string(first_port));
  ASSERT_EQ(snapshots.writes(), 1u);
  EXPECT_EQ(kube.change_counter.load(), 1u);

  // The relay restarted elsewhere: the saved proxy-url is still the user's own.
  ASSERT_TRUE(run([&] { return socks_proxy::remove_socks_proxy_core(proxies); }));
  start_relay();
  ASSERT_TRUE(rewrite(std::nullopt));
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).at({path, "socks"}), "socks5://user:pw@127.0.0.1:1080");
  // Is passed the cluster's present URL, which carries the relay's token, and has to answer with
  // the saved one instead.
  EXPECT_EQ(renderer_proxy_url(test_support::idle_value(kube.original_proxy_urls), path, "socks", proxy_url("socks")),
            "socks5://user:pw@127.0.0.1:1080");

  ASSERT_TRUE(run([&] { return restore_proxy_urls_core(std::nullopt, services); }));
  EXPECT_EQ(proxy_url("socks"), "socks5://user:pw@127.0.0.1:1080");
  EXPECT_TRUE(test_support::idle_value(kube.original_proxy_urls).empty());
  // Two rewrites and one restore, with one snapshot each, make 3; the change counter moves in
  // step.
  EXPECT_EQ(snapshots.writes(), 3u);
  EXPECT_EQ(kube.change_counter.load(), 3u);

  // Nothing saved: no flush.
  ASSERT_TRUE(run([&] { return restore_proxy_urls_core(std::nullopt, services); }));
  EXPECT_EQ(snapshots.writes(), 3u);
  EXPECT_EQ(kube.change_counter.load(), 3u);
}

// None of these calls may change anything. A socks5h cluster counts as success without a rewrite,
// while an unknown context and a context with an unknown cluster are refused with different
// messages.
TEST_F(ProxyPlanFixture, RewriteRefusalsAndNoOps) {
  start_relay();
  struct Case {
    std::optional<std::string> context;
    std::string error;  // empty: success without a change
  };
  const Case cases[] = {
      {"via-socks5h", ""},
      {"missing", "Context 'missing' not found or has no cluster"},
      {"dangling", "Cluster 'gone' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.context);
    auto rewritten = rewrite(c.context);
    if (c.error.empty()) {
      EXPECT_TRUE(rewritten);
    } else {
      ASSERT_FALSE(rewritten);
      EXPECT_EQ(rewritten.error().message(), c.error);
    }
  }
  // Checked after the loop, so it covers the successful no-op as well as the refusals.
  EXPECT_EQ(snapshots.writes(), 0u);
  EXPECT_EQ(kube.change_counter.load(), 0u);
  EXPECT_EQ(proxy_url("h"), "socks5h://127.0.0.1:1080");
}

// Two saved URLs are planted. The one under path belongs to a cluster the kubeconfig does not
// have, so it is dropped, and the result is false because no cluster was changed.
TEST_F(ProxyPlanFixture, RestoreForgetsSavedUrlsOfRemovedClusters) {
  test_support::idle_value(kube.original_proxy_urls)[{path, "removed-cluster"}] = "socks5://old:1";
  test_support::idle_value(kube.original_proxy_urls)[{"/other", "socks"}] = "socks5://other:1";
  auto restored = run([&] { return restore_original_proxy_urls_in_memory(kube, path); });
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).size(), 1u) << "another kubeconfig's entry stays";
}

TEST_F(ProxyPlanFixture, NoneWhileARelayRunsStopsItAndRestoresOnce) {
  begin(5);
  start_relay();
  ASSERT_TRUE(rewrite(std::nullopt, Transaction{transactions, 5}));
  // Taken after the rewrite, so the checks below measure only what the plan adds.
  const auto counter = kube.change_counter.load();
  const auto written = snapshots.writes();
  // Has to be read now, since the plan destroys the relay and the port is needed for the probe at
  // the end.
  const auto relay_port = proxies.relay->relay->bound_port();

  EXPECT_EQ(apply(R"({"mode":"none"})", 5), R"({"status":"settled","kind":"none","message":null})");
  EXPECT_FALSE(proxies.relay->relay) << "the relay is stopped and dropped";
  EXPECT_EQ(proxy_url("socks"), "socks5://user:pw@127.0.0.1:1080");
  ASSERT_EQ(snapshots.writes(), written + 1);
  EXPECT_EQ(snapshots.last().clusters[0].cluster->proxy_url, "socks5://user:pw@127.0.0.1:1080");
  EXPECT_EQ(kube.change_counter.load(), counter + 1) << "the change counter moves exactly once";
  EXPECT_TRUE(test_support::idle_value(kube.entries).at(path).client)
      << "the client was rebuilt for the restored proxy-url";

  // A plain blocking connect on an io_context of its own. The overload with an error code reports
  // a refused connection in ec instead of throwing.
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), relay_port}, ec);
  EXPECT_TRUE(ec) << "nothing listens on the relay's port any more";
}

TEST_F(ProxyPlanFixture, ReportsOfEachModeWithNothingSaved) {
  begin(7);
  // Has a null relay core and no header proxy state, so the sshSocks and httpHeaders plans must
  // end in an error report instead of starting anything.
  ActivationProxyPlans without_relays{{kube, proxies, snapshots.slot, nullptr}, transactions};
  struct Case {
    const char* plan;
    const char* report;
  };
  // The kind in the report is not always the mode of the plan: sshSocks answers with "socks",
  // while deferred and invalid answer with "none". An invalid plan has its own message passed on.
  const Case cases[] = {
      {R"({"mode":"deferred"})", R"({"status":"deferred","kind":"none","message":null})"},
      {R"({"mode":"none"})", R"({"status":"settled","kind":"none","message":null})"},
      {R"({"mode":"directSocks"})", R"({"status":"settled","kind":"directSocks","message":null})"},
      {R"({"mode":"invalid","message":"M"})", R"({"status":"error","kind":"none","message":"M"})"},
      {R"({"mode":"sshSocks","localPort":0,"sshHost":"b","sshPort":22,"sshUsername":"u","sshPassword":"pw",)"
       R"("enableWslListener":false,"useProxyDns":true})",
       R"({"status":"error","kind":"socks","message":"SSH tunnels are not available in this build"})"},
      {R"({"mode":"httpHeaders","headers":[{"name":"X-Token","value":"secret"}],"enableWslListener":false})",
       R"({"status":"error","kind":"httpHeaders","message":"HTTP header proxies are not available in this build"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(apply(c.plan, 7, &without_relays), c.report);
  }
  EXPECT_EQ(snapshots.writes(), 0u) << "nothing saved: no snapshot is written";
  EXPECT_EQ(kube.change_counter.load(), 0u);
}

TEST_F(ProxyPlanFixture, SupersededTransactionsAreNotCleanedUp) {
  begin(5);
  start_relay();
  ASSERT_TRUE(rewrite(std::nullopt, Transaction{transactions, 5}));
  // From here on transaction 5 is out of date. Its plan must fail before any cleanup, because
  // stopping the relay or restoring the URL would undo state that now belongs to transaction 6.
  begin(6);
  EXPECT_EQ(apply(R"({"mode":"none"})", 5), "error: __CONTEXT_TRANSACTION_SUPERSEDED__");
  EXPECT_TRUE(proxies.relay->relay) << "the newer transaction owns the relay now";
  EXPECT_NE(proxy_url("socks"), "socks5://user:pw@127.0.0.1:1080");

  // A cancelled transaction is refused the same way.
  ASSERT_TRUE(run([&] { return transactions.cancel(6); }));
  EXPECT_EQ(apply(R"({"mode":"deferred"})", 6), "error: __CONTEXT_TRANSACTION_SUPERSEDED__");
  EXPECT_TRUE(proxies.relay->relay);
}

// Port 0 lets the system choose a free port, so tests do not collide; the real number has to be
// read from bound_port().
const std::string ssh_plan_port0 = ssh_plan(R"("localPort":0,"useProxyDns":true,"sshPassword":"pw")");

TEST_F(ProxyPlanFixture, SshSocksStartsTheRelayAndPointsTheClusterAtItsBoundPort) {
  begin(3);
  EXPECT_EQ(apply(ssh_plan_port0, 3), R"({"status":"settled","kind":"socks","message":null})");
  ASSERT_TRUE(proxies.relay->relay);
  const auto& relay = *proxies.relay->relay;
  EXPECT_EQ(core->password_seen, "pw");
  EXPECT_FALSE(relay.config().ssh_password) << "wiped once the tunnel is up";
  // Shows that the 0 from the plan was replaced by a real port before the URL below is built from
  // it.
  ASSERT_NE(relay.bound_port(), 0);
  EXPECT_EQ(proxy_url("socks"), "socks5://quelmar:" + std::string(relay.credential()->token().expose()) +
                                    "@127.0.0.1:" + std::to_string(relay.bound_port()));
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).at({path, "socks"}), "socks5://user:pw@127.0.0.1:1080");
  ASSERT_GT(snapshots.writes(), 0u);
  EXPECT_EQ(snapshots.last().clusters[0].cluster->proxy_url, proxy_url("socks"));

  // A second set-up replaces the relay (a new token) and keeps the user's proxy-url saved.
  const std::string first_token(relay.credential()->token().expose());
  begin(4);
  EXPECT_EQ(apply(ssh_plan_port0, 4), R"({"status":"settled","kind":"socks","message":null})");
  EXPECT_NE(std::string(proxies.relay->relay->credential()->token().expose()), first_token);
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).at({path, "socks"}), "socks5://user:pw@127.0.0.1:1080");
}

// Starting the relay and rewriting the cluster are separate steps: the rewrite finds nothing it
// may change, and the report is still "settled".
TEST_F(ProxyPlanFixture, SshSocksForAClusterWithoutASocks5ProxyUrlStillSettles) {
  begin(3);
  const std::string other = "via-socks5h";
  EXPECT_EQ(apply(ssh_plan_port0, 3, nullptr, &other), R"({"status":"settled","kind":"socks","message":null})");
  EXPECT_TRUE(proxies.relay->relay) << "the relay runs";
  EXPECT_EQ(proxy_url("h"), "socks5h://127.0.0.1:1080") << "but no proxy-url points at it";
  EXPECT_TRUE(test_support::idle_value(kube.original_proxy_urls).empty());
  EXPECT_EQ(snapshots.writes(), 0u);
}

// A working set-up comes first, so the refused one has something to clean up: the earlier relay
// has to go and the user's URL has to come back, even though the new tunnel never existed.
TEST_F(ProxyPlanFixture, SshSocksFailuresAreReportedAfterCleanUp) {
  begin(3);
  ASSERT_EQ(apply(ssh_plan_port0, 3), R"({"status":"settled","kind":"socks","message":null})");
  core->refuse = "Authentication failed";
  begin(4);
  EXPECT_EQ(apply(ssh_plan_port0, 4), R"({"status":"error","kind":"socks","message":"Authentication failed"})");
  EXPECT_FALSE(proxies.relay->relay);
  EXPECT_EQ(proxy_url("socks"), "socks5://user:pw@127.0.0.1:1080") << "the user's proxy-url is back";
  EXPECT_TRUE(test_support::idle_value(kube.original_proxy_urls).empty());
}

// Interrupts a set-up while it waits inside connect. Superseding just the set-up gives an error
// report, whereas a newer transaction makes the whole call fail.
TEST_F(ProxyPlanFixture, CancellingAHeldSetUp) {
  struct Case {
    const char* name;
    bool newer_transaction;  // else cancel_socks_proxy_setup
    const char* answer;
  };
  const Case cases[] = {
      {"cancel_socks_proxy_setup", false,
       R"({"status":"error","kind":"socks","message":"SOCKS proxy setup was superseded by another context"})"},
      {"newer transaction", true, "error: __CONTEXT_TRANSACTION_SUPERSEDED__"},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh id. The first applies plan 11; the second applies 12 and then begins
    // 13 to overtake it.
    begin(++id);
    core->hold = true;
    // Reset for each case, or the poll below would see the previous count and go on before this
    // connect has started.
    core->connecting = 0;
    const Json plan = Json::parse(ssh_plan_port0);
    // Copied, and captured by value below, because id may be raised while the set-up is still
    // running; reading it by reference could give the newer number.
    const auto applying_id = id;
    // Started without waiting, so the test thread can act while connect is held. The plan and the
    // other captured references must stay alive until wait_for_coroutine returns.
    auto pending = test_support::start_coroutine(
        harness.executor(), [&, applying_id] { return plans.apply_plan(plan, context_name, applying_id); });
    // Polls up to 500 times with 2 ms pauses, about one second, and then lets the assertion below
    // fail instead of hanging.
    for (int i = 0; i < 500 && core->connecting.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(core->connecting.load(), 1);
    if (c.newer_transaction) {
      begin(++id);
      proxies.cancel_running_setups();  // what begin_context_transaction moves too
    } else {
      proxies.supersede_setups();
    }
    // The gate is still closed here, so the answer must come from the cancellation and not from
    // connect getting through.
    auto report = test_support::wait_for_coroutine(std::move(pending));
    EXPECT_EQ(report ? json::dump_compact(*report) : "error: " + report.error().message(), c.answer);
    EXPECT_FALSE(proxies.relay->relay) << "a cancelled set-up leaves no relay behind";
    // Cleared before the notify, because a woken connect reads hold again and would go back to
    // waiting if it were still set.
    core->hold = false;
    core->released.notify_all();
  }
}

// Takes the same operations through the registry the harness invokes from, where arguments and
// answers are JSON text.
TEST_F(ProxyPlanFixture, CommandsThroughTheDispatcher) {
  ASSERT_TRUE(registry.add_all(commands(services, transactions)));
  begin(9);
  auto stale = harness.invoke("configure_context_proxy",
                              R"({"contextName":"via-socks","transactionId":8,"proxyPlan":{"mode":"none"}})");
  EXPECT_FALSE(stale.ok);
  // A failed command answers with its message as a JSON string, hence the escaped quotes.
  EXPECT_EQ(stale.json, "\"__CONTEXT_TRANSACTION_SUPERSEDED__\"");
  auto settled = harness.invoke("configure_context_proxy",
                                R"({"contextName":"via-socks","transactionId":9,"proxyPlan":{"mode":"directSocks"}})");
  EXPECT_TRUE(settled.ok);
  EXPECT_EQ(settled.json, R"({"status":"settled","kind":"directSocks","message":null})");
  // The plan has only a mode, so decoding fails and the command itself fails; this is not turned
  // into a report with status "error".
  auto bad = harness.invoke("configure_context_proxy",
                            R"({"contextName":"via-socks","transactionId":9,"proxyPlan":{"mode":"sshSocks"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("missing field `localPort`"), std::string::npos) << bad.json;

  auto no_relay = harness.invoke("kubernetes_wrapper_rewrite_socks_proxy_host");
  EXPECT_FALSE(no_relay.ok);
  EXPECT_NE(no_relay.json.find(no_relay_message), std::string::npos);
  auto restored = harness.invoke("kubernetes_wrapper_restore_proxy_urls");
  EXPECT_TRUE(restored.ok);
  // A command that succeeds without a value answers with JSON null.
  EXPECT_EQ(restored.json, "null");
}

// Only corp can be used for header forwarding; each other cluster breaks one condition, such as
// the proxy scheme, the server scheme or a missing server. The mixed-case hosts and the server
// without a port are there for the checks on the forwarder's config.
constexpr std::string_view headers_kubeconfig_text = R"(apiVersion: v1
kind: Config
clusters:
- name: corp
  cluster:
    server: https://API.Corp.example
    proxy-url: http://alice:pw@Proxy.Corp:3128
- name: tls-proxy
  cluster:
    server: https://api.example
    proxy-url: https://proxy.corp:3128
- name: ftp-server
  cluster:
    server: ftp://api.example
    proxy-url: http://proxy.corp:3128
- name: no-server
  cluster:
    proxy-url: http://proxy.corp:3128
- name: socks
  cluster:
    server: https://127.0.0.1:6443
    proxy-url: socks5://user:pw@127.0.0.1:1080
contexts:
- name: via-headers
  context: {cluster: corp}
- name: via-tls-proxy
  context: {cluster: tls-proxy}
- name: via-ftp
  context: {cluster: ftp-server}
- name: via-no-server
  context: {cluster: no-server}
- name: via-socks
  context: {cluster: socks}
current-context: via-headers
users: []
)";

// Adds header forwarding to the base fixture and uses a different kubeconfig under the same path.
class HeaderPlanFixture : public ProxyPlanFixture {
 protected:
  // Replaces the base SetUp and must not call it: emplace keeps an existing entry, so the base
  // kubeconfig would stay under path and this one would be dropped.
  void SetUp() override {
    auto parsed = kube::parse_kubeconfig(headers_kubeconfig_text);
    ASSERT_TRUE(parsed);
    KubeConfigEntry entry;
    entry.config = std::move(*parsed);
    test_support::idle_value(kube.entries).emplace(path, std::move(entry));
    test_support::idle_value(kube.active_path) = path;
  }
  // The destructor body runs before members and base are destroyed, so the harness can still run
  // the coroutine that stops a forwarder left over from the test.
  ~HeaderPlanFixture() override {
    run([&] { return http_header_proxy::stop_header_proxy(header_proxies); });
  }
  // Both headers and expected are raw JSON, so a URL must bring its own quotes and null can be
  // passed as it is. The id is fixed at 3, so a test has to call begin(3) first.
  std::string apply_headers(const std::string& context, const std::string& headers,
                            const std::string& expected = "\"http://proxy.corp:3128\"") {
    const std::string plan = R"({"mode":"httpHeaders","headers":)" + headers +
                             R"(,"enableWslListener":false,"expectedUpstream":)" + expected + "}";
    return apply(plan, 3, &header_plans, &context);
  }
  // Tells only whether something is listening on the port; no bytes are sent, so it says nothing
  // about forwarding.
  bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
  }

  http_header_proxy::HttpHeaderProxyState header_proxies;
  // Differs from the base services by the header proxy state and shares the rest. Plans that start
  // or stop a forwarder therefore have to go through header_plans.
  ProxyServices header_services{kube, proxies, snapshots.slot, core, &header_proxies};
  ActivationProxyPlans header_plans{header_services, transactions};
};

TEST_F(HeaderPlanFixture, HttpHeadersPointsTheClusterAtAFreshForwarderEachTime) {
  begin(3);
  const std::string settled = R"({"status":"settled","kind":"httpHeaders","message":null})";
  ASSERT_EQ(apply_headers("via-headers", R"([{"name":"X-Token","value":"s1"}])"), settled);
  ASSERT_TRUE(header_proxies.proxy);
  const auto first_port = header_proxies.proxy->port();
  const auto& config = *header_proxies.proxy->config();
  EXPECT_EQ(proxy_url("corp"), "http://quelmar:" + std::string(config.credential->token().expose()) +
                                   "@127.0.0.1:" + std::to_string(first_port));
  EXPECT_EQ(config.api_host, "api.corp.example");
  EXPECT_EQ(config.api_port, 443);
  EXPECT_EQ(config.upstream_host, "Proxy.Corp");
  ASSERT_EQ(config.headers.size(), 1u);
  EXPECT_EQ(config.headers[0].value.expose(), "s1");
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).at({path, "corp"}), "http://alice:pw@Proxy.Corp:3128");
  ASSERT_EQ(snapshots.writes(), 1u);
  EXPECT_EQ(run([&] { return http_header_proxy::last_error_of(header_proxies); }), std::nullopt);

  // Again: a new port and token, the old listener closed, the saved proxy-url still the user's.
  const std::string first_url = *proxy_url("corp");
  ASSERT_EQ(apply_headers("via-headers", R"([["X-Token","s2"]])"), settled);
  EXPECT_NE(proxy_url("corp"), first_url);
  EXPECT_FALSE(accepts_connections(first_port));
  EXPECT_TRUE(accepts_connections(header_proxies.proxy->port()));
  EXPECT_EQ(test_support::idle_value(kube.original_proxy_urls).at({path, "corp"}), "http://alice:pw@Proxy.Corp:3128");

  // Another mode stops the forwarder and puts the user's proxy-url back.
  ASSERT_EQ(apply(R"({"mode":"none"})", 3, &header_plans), R"({"status":"settled","kind":"none","message":null})");
  EXPECT_FALSE(header_proxies.proxy);
  EXPECT_EQ(proxy_url("corp"), "http://alice:pw@Proxy.Corp:3128");
}

// A refused header plan must not leave an earlier forwarder running. Otherwise the cluster would
// go on sending the old headers after the user was shown an error.
TEST_F(HeaderPlanFixture, HttpHeadersRefusalsLeaveNoForwarderAndTheUsersProxyUrl) {
  begin(3);
  // The message names the header but does not repeat its value, which may be a secret.
  const std::string value_message =
      "Invalid value for proxy header 'X-Token'. Header values may not contain newlines, carriage returns or other "
      "control characters.";
  struct Case {
    std::string context;
    std::string headers;
    std::string expected_upstream;
    std::string message;
  };
  // One bad header refuses the whole list, even after a good one like X-Ok. A null upstream is
  // refused as well and described as an unrecorded proxy, so headers are never sent without a
  // recorded match.
  const std::vector<Case> cases = {
      {"via-headers", R"([{"name":"X-Ok","value":"1"},{"name":"X-Token","value":"a\r\nInjected: 1"}])",
       "\"http://proxy.corp:3128\"", value_message},
      {"via-headers", R"([["X-Token","\u0000"]])", "\"http://proxy.corp:3128\"", value_message},
      {"via-headers", R"([["Bad Name","v"]])", "\"http://proxy.corp:3128\"",
       "Invalid proxy header name 'Bad Name'. Header names may contain only letters, digits and ! # $ % & ' * + - . ^ "
       "_ ` | ~"},
      {"via-headers", R"([["X-Token","v"]])", "\"http://other.proxy:3128\"",
       "Proxy headers for 'via-headers' were saved for http://other.proxy:3128, but the kubeconfig now uses "
       "http://proxy.corp:3128. Confirm them in Settings -> Kubeconfig -> context -> HTTP/HTTPS Proxy to send them "
       "to this proxy."},
      {"via-headers", R"([["X-Token","v"]])", "null",
       "Proxy headers for 'via-headers' were saved for an unrecorded proxy, but the kubeconfig now uses "
       "http://proxy.corp:3128. Confirm them in Settings -> Kubeconfig -> context -> HTTP/HTTPS Proxy to send them "
       "to this proxy."},
      {"via-tls-proxy", R"([["X-Token","v"]])", "\"https://proxy.corp:3128\"",
       "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'https://'."},
      {"via-ftp", R"([["X-Token","v"]])", "\"http://proxy.corp:3128\"",
       "The cluster's server URL is not a valid http(s) URL, so proxy headers cannot be applied"},
      {"via-no-server", R"([["X-Token","v"]])", "\"http://proxy.corp:3128\"",
       "Cluster 'no-server' has no server, so there is nothing to tunnel to"},
      {"via-socks", R"([["X-Token","v"]])", "\"http://proxy.corp:3128\"",
       "Custom CONNECT headers need an http:// proxy-url, but this cluster's proxy-url uses 'socks5://'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context + " " + c.headers);
    // A forwarder from an earlier plan runs, and the corp cluster points at it.
    ASSERT_EQ(apply_headers("via-headers", R"([["X-Token","v"]])"),
              R"({"status":"settled","kind":"httpHeaders","message":null})");
    const std::string report = apply_headers(c.context, c.headers, c.expected_upstream);
    // Parsed before comparing, so neither member order nor the escaping of characters in the
    // message matters.
    EXPECT_EQ(Json::parse(report), Json({{"status", "error"}, {"kind", "httpHeaders"}, {"message", c.message}}));
    EXPECT_FALSE(header_proxies.proxy);
    // Checked on corp even when the refused plan names another context: the cleanup has to undo
    // the earlier plan's cluster, not just the one being set up.
    EXPECT_EQ(proxy_url("corp"), "http://alice:pw@Proxy.Corp:3128");
  }
}

}  // namespace
}  // namespace quelmar::kubernetes::proxy
