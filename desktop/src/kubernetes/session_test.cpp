/*
 * Runs the session commands on a harness over a temporary home and data directory, and compares
 * their raw JSON answers with the state held in m_kube, the log lines and the snapshot file. A
 * test puts a kubeconfig in place, calls start() with an optional saved selection, then invokes
 * kubernetes_wrapper_init, which fills the entries and the active path that the later queries
 * read. Several tests repeat init on one session, so a later init has to replace what the earlier
 * one loaded. Where no command reaches a state, a coroutine edits m_kube directly under its lock.
 */
#include "kubernetes/session.hpp"

#include <gtest/gtest.h>

#include "kubernetes/client_factory.hpp"
#include "testing/session_fixture.hpp"

namespace quelmar::kubernetes {
namespace {

using namespace kubernetes;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::LogCapture;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::write_file;

// The name "a" appears twice on purpose, with namespaces ns-a and second, to show which one a
// lookup takes. "bare" has no context details, and "broken" refers to a cluster that is not
// defined, so no client can be built for it.
const std::string config_text = R"(apiVersion: v1
kind: Config
current-context: a
clusters:
- name: k
  cluster: {server: "https://127.0.0.1:1"}
users:
- name: u
  user: {token: t}
contexts:
- name: a
  context: {cluster: k, user: u, namespace: ns-a}
- name: b
  context: {cluster: k, user: u}
- name: a
  context: {cluster: k, user: u, namespace: second}
- name: bare
- name: broken
  context: {cluster: no-server, user: u}
)";

using SessionTest = test_support::SessionFixture;

// With several files in KUBECONFIG the session starts where kubectl's merge points: the
// first file that sets a current context names it, the first file defining it is loaded.
TEST_F(SessionTest, SeveralKubeconfigFilesStartOnKubectlsCurrentContext) {
  // An empty `current` leaves the key out altogether, so the file sets no current context rather
  // than an empty one.
  auto file = [](const std::string& current, const std::vector<std::string>& contexts) {
    std::string text = "apiVersion: v1\nkind: Config\n";
    if (!current.empty()) text += "current-context: " + current + "\n";
    text +=
        "clusters:\n- name: k\n  cluster: {server: \"https://127.0.0.1:1\"}\nusers:\n- name: u\n  user: {token: t}\n";
    text += "contexts:\n";
    for (const auto& c : contexts) text += "- name: " + c + "\n  context: {cluster: k, user: u}\n";
    return text;
  };
  // `a` and `b` are the texts of the two files; an empty `context` means that no current context
  // is expected.
  struct Case {
    std::string label;
    std::string a, b;
    std::string loaded;  // "a" or "b"
    std::string context;
  };
  // The second case separates naming from defining: a.yaml names bee but defines only alpha, so
  // b.yaml is loaded with bee current although it sets no current context itself.
  const std::vector<Case> cases{
      {"the second file sets it", file("", {"alpha"}), file("bee", {"bee"}), "b", "bee"},
      {"the first file sets it, the second defines it", file("bee", {"alpha"}), file("", {"bee"}), "b", "bee"},
      {"the first file wins", file("alpha", {"alpha"}), file("bee", {"bee"}), "a", "alpha"},
      {"none sets one", file("", {"alpha"}), file("", {"bee"}), "a", ""},
  };
  // Started once for all cases: each init in the loop runs on the state the previous case left
  // behind.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string a = (m_dir / "a.yaml").string();
    const std::string b = (m_dir / "b.yaml").string();
    write_file(a, c.a);
    write_file(b, c.b);
    // The path in the middle is never created, so a missing file in the list has to be skipped
    // without failing the init.
    ScopedEnv kubeconfig("KUBECONFIG", a + ":" + (m_dir / "missing.yaml").string() + ":" + b);
    // Asked before init, so a wrong choice of file shows up apart from a failure to load it.
    EXPECT_EQ(default_kubeconfig().path, c.loaded == "a" ? a : b);
    ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
    EXPECT_EQ(test_support::idle_value(m_kube.active_path), c.loaded == "a" ? a : b);
    EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), c.context.empty() ? Json(nullptr) : Json(c.context));
    // The snapshot is parsed rather than compared as text, because in the second case it must
    // carry a current context that b.yaml lacks.
    auto snapshot_config = kube::read_kubeconfig_file(snapshot().string());
    ASSERT_TRUE(snapshot_config);
    EXPECT_EQ(snapshot_config->current_context.value_or(""), c.context) << "kubectl in terminals agrees";
    // The context taken from the other file goes into the snapshot only; the user's file keeps its
    // exact text.
    EXPECT_EQ(read_file(c.loaded == "a" ? a : b), c.loaded == "a" ? c.a : c.b) << "the file is not written";
  }
  // one path keeps being taken whole
  ScopedEnv single("KUBECONFIG", (m_dir / "a.yaml").string());
  // a.yaml still holds the last case's text. With a single path no context name is handed along,
  // so context_name stays empty.
  EXPECT_EQ(default_kubeconfig().path, (m_dir / "a.yaml").string());
  EXPECT_FALSE(default_kubeconfig().context_name);
}

// The phases build on each other: no init yet, a file that does not parse, a missing file, then a
// good one. After each failed phase the same five commands must give the explanation that fits the
// latest init.
TEST_F(SessionTest, CommandsBeforeAndAfterAFailedInit) {
  LogCapture logs{std::string(log_target)};
  const std::string path = (m_dir / "custom.yaml").string();
  // Nothing exists at this path yet; the test creates, removes and recreates the file between
  // inits.
  ScopedEnv kubeconfig("KUBECONFIG", path);
  start();
  const char* session_commands[] = {"kubernetes_wrapper_get_context_names",
                                    "kubernetes_wrapper_get_current_context_name",
                                    "kubernetes_wrapper_get_current_namespace_name",
                                    "kubernetes_wrapper_get_namespace_names", "kubernetes_wrapper_check_connectivity"};
  // Compares the serialised answer, so the error has to be a bare JSON string and not an object
  // with a code.
  auto expect_all_fail_with = [&](const std::string& message) {
    for (const char* command : session_commands) {
      SCOPED_TRACE(command);
      auto a = invoke(command);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.json, Json(message).dump());
    }
  };
  expect_all_fail_with("Not initialized. Call kube_init first");
  // One warning per command: the list above has five, each invoked once so far.
  EXPECT_EQ(logs.count(log::Level::warn, "Command called before initialization"), 5);

  // an existing file that does not parse: coded, remembered, explained by every command
  write_file(path, "contexts: [\n");
  auto invalid = invoke("kubernetes_wrapper_init");
  ASSERT_FALSE(invalid.ok);
  // This init failure is an object with code and message, unlike the plain strings of the other
  // errors here.
  const Json wire = Json::parse(invalid.json);
  EXPECT_EQ(wire["code"], "kubeconfigInvalid");
  const std::string message = wire["message"];
  // rfind with position 0 can match only at the start, so this is a prefix test. The parser's own
  // wording after the colon is left open.
  EXPECT_EQ(message.rfind("Could not load kubeconfig '" + path + "': ", 0), 0u) << message;
  EXPECT_EQ(logs.count(log::Level::warn, "Could not load the active kubeconfig at startup"), 1);
  // Built from the message init just returned, so the commands must repeat that same text and add
  // the advice.
  expect_all_fail_with(message + ". Fix the file, or pick a context from another kubeconfig.");
  // A failed init leaves no snapshot behind.
  EXPECT_FALSE(fs::exists(snapshot()));

  // a missing file: a plain error with the cause, and the remembered failure is gone
  fs::remove(path);
  // Drops the warning counted above, so that the zero expected below covers the second init alone.
  logs.clear();
  auto missing = invoke("kubernetes_wrapper_init");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, Json("No such file or directory (os error 2)").dump());
  EXPECT_EQ(logs.count("Could not load the active kubeconfig at startup"), 0);
  expect_all_fail_with("Not initialized. Call kube_init first");

  write_file(path, config_text);
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "a");
  EXPECT_EQ(logs.count(log::Level::info, "Kubernetes client initialized"), 1);
  // the probe of an uninitialised session counted as a failure of the empty path's target
  EXPECT_EQ(test_support::idle_value(m_kube.failing_probes), (std::set<std::string>{"\n"}));
}

// Three inits: without a saved selection, with one that still fits the file, and with one whose
// file has since changed.
TEST_F(SessionTest, InitLoadsTheDefaultKubeconfigThenTheSavedSelection) {
  write_file(home_config(), config_text);
  start();
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), home_config());
  EXPECT_EQ(read_file(snapshot()), config_text);  // a plain copy
  // discovery is offered the file's current context
  auto seeds = m_recorded.seeds();
  ASSERT_EQ(seeds.size(), 1u);
  EXPECT_EQ(seeds[0].current_context, "a");
  EXPECT_EQ(seeds[0].path, home_config());
  EXPECT_EQ(seeds[0].wsl_distro, std::nullopt);

  // the next run remembers context b and its namespace; the file's current context is
  // still the one it had when that was saved
  m_harness.reset();
  m_registry = dispatcher::Registry{};
  settings::PersistedActiveContext last;
  last.source = settings::KubeconfigSourceRef::native(home_config());
  last.context_name = "b";
  last.namespace_name = "ns-b";
  // Equal to the file's own current-context, which is the condition for applying the saved b and
  // ns-b.
  last.source_current_context = "a";
  start(last);
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "b");
  EXPECT_EQ(call("kubernetes_wrapper_get_current_namespace_name"), "ns-b");
  EXPECT_EQ(read_file(home_config()), config_text);  // the user's file is not written
  auto written = kube::read_kubeconfig_file(snapshot().string());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->current_context, "b");
  // In the file context b has no namespace, so ns-b can only come from the saved selection.
  EXPECT_EQ(written->find_context("b")->context->namespace_, "ns-b");
  // offered the selection as it is in memory; discovery keeps an active context it has
  seeds = m_recorded.seeds();
  // The recorded seeds accumulate across the restart, so index 1 belongs to the second init.
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[1].current_context, "b");

  // the file's current context moved since the save: nothing is applied
  std::string moved = config_text;
  // 18 is the length of "current-context: a", so exactly that text is swapped.
  moved.replace(moved.find("current-context: a"), 18, "current-context: b");
  write_file(home_config(), moved);
  settings::PersistedActiveContext stale = last;
  // The saved name must differ from the file's new current context b; otherwise the answer would
  // be the same whether or not the selection was applied.
  stale.context_name = "a";
  ASSERT_TRUE(settings::SettingsManager::update_settings(m_settings, [&](settings::AppSettings& s) {
    s.last_active_context = stale;
    return true;
  }));
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "b");
  // Equality with the file's text also shows that ns-b is gone from the snapshot the previous init
  // wrote.
  EXPECT_EQ(read_file(snapshot()), moved);
}

// The saved context b is dropped together with its source: the default file also defines a b, but
// the session starts on that file's own current context, a.
TEST_F(SessionTest, WslSelectionFallsBackToTheDefaultKubeconfig) {
  LogCapture logs{std::string(log_target)};
  write_file(home_config(), config_text);
  settings::PersistedActiveContext last;
  last.source = settings::KubeconfigSourceRef::wsl("Ubuntu", "~/.kube/config");
  last.context_name = "b";
  start(last);
  EXPECT_TRUE(call("kubernetes_wrapper_init").is_null());
  EXPECT_EQ(logs.count(log::Level::warn, "Failed to resolve saved WSL kubeconfig - using native default"), 1);
  EXPECT_EQ(test_support::idle_value(m_kube.active_path), home_config());
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "a");
}

TEST_F(SessionTest, ContextAndNamespaceQueries) {
  write_file(home_config(), config_text);
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
  // Names come in file order and the duplicate "a" is kept.
  EXPECT_EQ(call("kubernetes_wrapper_get_context_names"), Json::parse(R"(["a","b","a","bare","broken"])"));
  EXPECT_EQ(call("kubernetes_wrapper_get_current_namespace_name"), "ns-a");  // the first "a"

  struct Case {
    const char* current;  // nullptr: none
    bool ok;
    std::string answer;
  };
  // Only a missing current context is an error. A current context without a namespace, without
  // details or without a definition answers null.
  const Case cases[] = {
      {"b", true, "null"},        // no namespace
      {"bare", true, "null"},     // no details
      {"nowhere", true, "null"},  // names no context
      {nullptr, false, R"("No current context")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "none");
    // Sets the current context in memory, without touching the file. The entry exists because init
    // loaded this path, and the lock is released when the coroutine ends, before the queries run.
    auto set = [&]() -> boost::asio::awaitable<void> {
      auto entries = co_await m_kube.entries.lock();
      auto& entry = entries->at(home_config());
      if (c.current) {
        entry.set_current_context(c.current);
      } else {
        entry.config.current_context.reset();
      }
    };
    test_support::run_on(*m_harness, std::move(set));
    auto a = invoke("kubernetes_wrapper_get_current_namespace_name");
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.json, c.answer);
    // The name query succeeds with null even in the case where the namespace query fails.
    EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), c.current ? Json(c.current) : Json(nullptr));
  }
}

// A proxy-url that does not read is named as the cause, for the active context as for a named
// one, rather than the cluster being reported unreachable.
TEST_F(SessionTest, AMalformedProxyUrlIsNamedAsTheCause) {
  struct Case {
    const char* proxy_url;
    const char* why;
  };
  // The first URL opens a bracketed host and never closes it, so it does not parse; the second
  // parses but has a scheme that is not accepted.
  const Case cases[] = {
      {"http://[not-a-host", "is not a valid URL"},
      {"ftp://proxy:21", "has an unsupported scheme (expected http, https, socks5 or socks5h)"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_url);
    write_file(home_config(),
               "apiVersion: v1\ncurrent-context: a\nclusters:\n- name: k\n  cluster:\n"
               "    server: https://127.0.0.1:1\n    proxy-url: \"" +
                   std::string(c.proxy_url) +
                   "\"\nusers:\n- name: u\n  user: {token: t}\ncontexts:\n"
                   "- name: a\n  context: {cluster: k, user: u}\n");
    ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
    // The outer quotes belong to the text because it is compared with the raw JSON answer.
    const std::string sentence = "\"The proxy-url of cluster 'k' " + std::string(c.why) +
                                 ". Fix it in the kubeconfig, or remove it to connect directly.\"";
    // This command uses the active context, while the connectivity check below is given the name;
    // both must answer with the same sentence.
    auto active = invoke("kubernetes_wrapper_get_namespace_names");
    EXPECT_FALSE(active.ok);
    EXPECT_EQ(active.json, sentence);
    auto named = invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"a"})");
    EXPECT_FALSE(named.ok);
    EXPECT_EQ(named.json, sentence);
  }
}

TEST_F(SessionTest, AProbeTargetThatKeepsFailingWarnsOnce) {
  LogCapture logs{std::string(log_target)};
  write_file(home_config(), config_text);
  start();
  ASSERT_TRUE(call("kubernetes_wrapper_init").is_null());
  const std::string refused = R"("Can't connect to context 'broken'. Check that its cluster is reachable.")";
  // Three identical failures give one warning and two debug lines, while the caller gets the full
  // error each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto a = invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"broken"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, refused);
  }
  EXPECT_EQ(logs.count(log::Level::warn, "Could not create Kubernetes client"), 1);
  EXPECT_EQ(logs.count(log::Level::debug, "Could not create Kubernetes client"), 2);
  // another context of the same file is another target; the probed key names the context
  EXPECT_EQ(test_support::idle_value(m_kube.failing_probes), (std::set<std::string>{home_config() + "\nbroken"}));
  // a context the file lacks fails the trust check, before any build
  auto a = invoke("kubernetes_wrapper_check_connectivity", R"({"contextName":"nowhere"})");
  EXPECT_EQ(a.json, R"("Context 'nowhere' was not found in kubeconfig")");
  // The failed trust check is recorded too: the set grows from the one "broken" key to two.
  EXPECT_EQ(test_support::idle_value(m_kube.failing_probes).size(), 2u);
  // a build without a current context fails before anything is logged
  logs.clear();
  // The inner block gives the lock back before rebuild_client_for_entry runs on the same m_kube.
  // It is called directly because the test needs its Result, not a command's answer.
  auto no_context = [&]() -> boost::asio::awaitable<Result<void>> {
    {
      auto entries = co_await m_kube.entries.lock();
      entries->at(home_config()).config.current_context.reset();
    }
    co_return co_await rebuild_client_for_entry(m_kube, home_config());
  };
  auto rebuilt = test_support::run_on(*m_harness, std::move(no_context));
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), "Kubeconfig has no current context");
  // Counted without a level, so a debug line would fail this as well.
  EXPECT_EQ(logs.count("Could not create Kubernetes client"), 0);
  EXPECT_EQ(logs.count("Creating Kubernetes client for current context"), 0);
}

}  // namespace
}  // namespace quelmar::kubernetes
