// The session's selection changes outside a switch: reloading the active file, the namespace
// switch and the cluster information, over the real snapshot and (where it matters) watcher.
#include "kubernetes/session_changes.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "kubernetes/kubeconfig_watcher.hpp"
#include "testing/session_fixture.hpp"

namespace quelmar::kubernetes {
namespace {

using namespace kubernetes;

using Json = nlohmann::json;
using test_support::read_file;
using test_support::write_file;

const std::string relay_url = "socks5://quelmar:token@127.0.0.1:9";

// Contexts a and b on clusters k and j; `extra` goes after the document.
std::string config_text(const std::string& k_proxy = "http://user-proxy:3128", bool with_b = true,
                        const std::string& extra = "") {
  std::string text =
      "apiVersion: v1\nkind: Config\ncurrent-context: a\nclusters:\n- name: k\n  cluster:\n"
      "    server: https://127.0.0.1:1\n    proxy-url: " +
      k_proxy +
      "\n- name: j\n  cluster:\n    server: https://127.0.0.1:2\n    proxy-url: http://other:1\n"
      "users:\n- name: u\n  user: {token: t}\ncontexts:\n- name: a\n  context: {cluster: k, user: u, "
      "namespace: ns-a}\n";
  if (with_b) text += "- name: b\n  context: {cluster: j, user: u}\n";
  return text + extra;
}

class SessionSelectionTest : public test_support::SessionFixture {
 protected:
  // A watcher state without its thread: the terminal's record and the messages it is sent.
  void with_quiet_watcher() {
    m_channel = std::make_shared<kubeconfig_watcher::MessageChannel>();
    m_quiet = std::make_unique<kubeconfig_watcher::KubeconfigWatcherState>(
        std::make_shared<kubeconfig_watcher::SelfWriteMap>(), std::make_shared<kubeconfig_watcher::SharedSelection>(),
        m_channel);
    m_watcher.set(m_quiet.get());
  }
  KubeConfigEntry& active() { return test_support::idle_value(m_kube.entries).at(home_config()); }
  std::optional<std::string> namespace_of(const std::string& context) {
    const auto* c = active().config.find_context(context);
    return c && c->context ? c->context->namespace_ : std::nullopt;
  }
  std::optional<std::string> proxy_of(const std::string& cluster) {
    return active().config.find_cluster(cluster)->cluster->proxy_url;
  }

  std::shared_ptr<kubeconfig_watcher::MessageChannel> m_channel;
  std::unique_ptr<kubeconfig_watcher::KubeconfigWatcherState> m_quiet;
};

TEST_F(SessionSelectionTest, ReloadCarriesTheSelectionAndRelayUrlsOver) {
  struct Case {
    const char* name;
    std::string file_after;               // the file on disk at the reload
    std::optional<std::string> terminal;  // the context a terminal switched to
    std::string current_after;
    bool answer;  // the proxy must be set up again
    std::optional<std::string> k_proxy_after;
  };
  const std::vector<Case> cases = {
      {"a user's field changed", config_text("http://user-proxy:3128", true, "preferences: {}\n"), std::nullopt, "b",
       false, relay_url},
      {"terminal context present", config_text(), "a", "a", false, relay_url},
      {"terminal context gone", config_text(), "zz", "b", false, relay_url},
      {"previous context removed", config_text("http://user-proxy:3128", false), std::nullopt, "a", false, relay_url},
      {"relay URL changed on disk", config_text("http://new-proxy:8080"), std::nullopt, "b", true,
       "http://new-proxy:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv_store::reset_registry_for_tests();
    m_registry = dispatcher::Registry();
    m_harness.reset();
    test_support::idle_value(m_kube.entries).clear();
    test_support::idle_value(m_kube.original_proxy_urls).clear();
    write_file(home_config(), config_text());
    start();
    with_quiet_watcher();
    ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
    // in memory: context b current, cluster k pointed at the local relay
    active().set_current_context("b");
    active().config.find_cluster("k")->cluster->proxy_url = relay_url;
    test_support::idle_value(m_kube.original_proxy_urls)[{home_config(), "k"}] = "http://user-proxy:3128";

    m_recorded.clear();

    write_file(home_config(), c.file_after);
    m_quiet->selection().record.terminal_context = c.terminal;
    auto answer = invoke("kubernetes_wrapper_reload_config");
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, c.answer ? "true" : "false");
    EXPECT_EQ(active().config.current_context, c.current_after);
    EXPECT_EQ(proxy_of("k"), c.k_proxy_after);
    EXPECT_EQ(test_support::idle_value(m_kube.original_proxy_urls).count({home_config(), "k"}), c.answer ? 0u : 1u);
    EXPECT_FALSE(m_quiet->take_terminal_context()) << "the record was not taken";
    EXPECT_FALSE(active().client);
    auto snapshot_config = kube::read_kubeconfig_file(snapshot().string());
    ASSERT_TRUE(snapshot_config);
    EXPECT_EQ(snapshot_config->current_context, c.current_after);
    EXPECT_EQ(snapshot_config->find_cluster("k")->cluster->proxy_url, c.k_proxy_after);
    // discovery follows a terminal switch that the new file has, and only that
    EXPECT_EQ(m_recorded.followed(), c.terminal == "a" ? std::vector<std::string>{"a"} : std::vector<std::string>{});
  }
}

TEST_F(SessionSelectionTest, ReloadEdges) {
  write_file(home_config(), config_text());
  start();
  EXPECT_EQ(invoke("kubernetes_wrapper_reload_config").json, R"("Not initialized. Call kube_init first")");
  ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);

  // the session's context is gone from the file: the file's own one, and a plain copy
  write_file(home_config(), config_text("http://user-proxy:3128", true, "# edited\n"));
  ASSERT_TRUE(invoke("kubernetes_wrapper_reload_config").ok);
  test_support::idle_value(m_kube.entries).at(home_config()).set_current_context("b");
  write_file(home_config(), config_text("http://user-proxy:3128", false, "# edited again\n"));
  EXPECT_EQ(invoke("kubernetes_wrapper_reload_config").json, "false");
  EXPECT_EQ(call("kubernetes_wrapper_get_current_context_name"), "a");
  EXPECT_EQ(read_file(snapshot()), read_file(home_config()));

  // a namespace chosen in memory stays with the re-pinned context
  ASSERT_TRUE(invoke("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-x"})").ok);
  EXPECT_EQ(invoke("kubernetes_wrapper_reload_config").json, "false");
  EXPECT_EQ(namespace_of("a"), "team-x");
  EXPECT_NE(read_file(snapshot()).find("team-x"), std::string::npos);

  // a syntax error: the parser's text; the previous copy stays loaded, but the queries say
  // the file is broken rather than answer from it
  write_file(home_config(), "contexts: [\n");
  auto broken = invoke("kubernetes_wrapper_reload_config");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(namespace_of("a"), "team-x");
  auto query = invoke("kubernetes_wrapper_get_current_context_name");
  EXPECT_FALSE(query.ok);
  EXPECT_EQ(Json::parse(query.json)["code"], "kubeconfigInvalid");
}

// Commands the page sends in one tick run at once: an init and a use that reads the
// changed file again (or a reload), in either order of sending. Run one after the other in
// either order they end on the file's current context, so run together they must too: a
// reload never writes back the context it read before an init replaced the entry. Likewise a
// namespace chosen while a reload runs stays chosen.
TEST_F(SessionSelectionTest, ConcurrentReloadsNeverUndoAnInitOrANamespaceSwitch) {
  // No proxy-urls: a listing fails at once on the closed port.
  auto file = [](const std::string& current) {
    return "apiVersion: v1\nkind: Config\ncurrent-context: " + current +
           "\nclusters:\n- name: k\n  cluster: {server: \"https://127.0.0.1:1\"}\nusers:\n- name: u\n"
           "  user: {token: t}\ncontexts:\n- name: a\n  context: {cluster: k, user: u, namespace: ns-a}\n"
           "- name: b\n  context: {cluster: k, user: u}\n";
  };
  struct Case {
    const char* first;
    const char* second;
    const char* second_args;
    const char* context;                        // what the session ends on
    std::optional<std::string> namespace_of_b;  // and b's namespace, where one was chosen
  };
  const auto init = "kubernetes_wrapper_init";
  const auto reload = "kubernetes_wrapper_reload_config";
  const auto listing = "kubernetes_wrapper_get_namespace_names";
  const Case cases[] = {
      {init, reload, "{}", "ghost", std::nullopt},
      {reload, init, "{}", "ghost", std::nullopt},
      {init, listing, "{}", "ghost", std::nullopt},
      {listing, init, "{}", "ghost", std::nullopt},
      {init, "kubernetes_wrapper_get_current_context_name", "{}", "ghost", std::nullopt},
      {"kubernetes_wrapper_get_context_names", init, "{}", "ghost", std::nullopt},
      {reload, "kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-x"})", "b", "team-x"},
  };
  constexpr int rounds = 60;
  write_file(home_config(), file("a"));
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " with " + c.second);
    const bool namespace_case = c.namespace_of_b.has_value();
    int lost = 0;
    for (int round = 0; round < rounds; ++round) {
      // in memory the session is on b; the file then names a context it does not define
      write_file(home_config(), file("a"));
      ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
      active().set_current_context("b");
      write_file(home_config(), file(namespace_case ? "a # edited" : "ghost"));
      dispatcher::Answer second;
      std::thread other([&] { second = invoke(c.second, c.second_args); });
      const auto first = invoke(c.first);
      other.join();
      // a listing has no cluster to answer it
      EXPECT_TRUE(first.ok || c.first == listing) << first.json;
      EXPECT_TRUE(second.ok || c.second == listing) << second.json;
      const auto ended = call("kubernetes_wrapper_get_current_context_name");
      if (ended != c.context || active().config.current_context != c.context ||
          (namespace_case && namespace_of("b") != c.namespace_of_b)) {
        ++lost;
      }
    }
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
  }
}

TEST_F(SessionSelectionTest, NamespaceSwitchWithAndWithoutWritingTheSource) {
  const std::string commented =
      "# my clusters\napiVersion: v1\nkind: Config\ncurrent-context: a\nclusters:\n- name: k\n  cluster:\n"
      "    server: https://127.0.0.1:1   # the lab\nusers:\n- name: u\n  user:\n    token: t\ncontexts:\n"
      "- name: a\n  context:\n    cluster: k\n    user: u\n    namespace: ns-a\n# end\n";
  write_file(home_config(), commented);
  settings::PersistedActiveContext last;
  last.source = settings::KubeconfigSourceRef::native(home_config());
  last.context_name = "a";
  start(last);
  auto watcher = kubeconfig_watcher::start_kubeconfig_watcher_on(*m_harness, home_config(), snapshot());
  ASSERT_TRUE(watcher);
  m_watcher.set(watcher->get());
  ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
  const auto counter = m_kube.change_counter.load();

  // off: the source stays byte for byte, the snapshot and the settings take the namespace
  ASSERT_TRUE(invoke("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-b"})").ok);
  EXPECT_EQ(read_file(home_config()), commented);
  EXPECT_EQ(kube::read_kubeconfig_file(snapshot().string())->find_context("a")->context->namespace_, "team-b");
  EXPECT_EQ(settings::SettingsManager::get_settings(m_settings)->last_active_context->namespace_name, "team-b");
  EXPECT_EQ(m_kube.change_counter.load(), counter + 1);

  // on: the source gets it and keeps its comments; the snapshot is its copy
  ASSERT_TRUE(settings::SettingsManager::update_settings(m_settings, [](settings::AppSettings& s) {
    s.modify_kubeconfig_files = true;
    return true;
  }));
  ASSERT_TRUE(invoke("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-c"})").ok);
  const std::string written = read_file(home_config());
  EXPECT_EQ(written.rfind("# my clusters\n", 0), 0u) << written;
  EXPECT_NE(written.find("namespace: team-c"), std::string::npos) << written;
  EXPECT_NE(written.find("# end\n"), std::string::npos) << written;
  EXPECT_NE(written.find("   # the lab\n"), std::string::npos) << written;
  EXPECT_EQ(read_file(snapshot()), written);

  // read-only: announced, and the snapshot is written from memory
  const std::string refusal = test_support::make_unwritable(home_config());
  ASSERT_TRUE(invoke("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-d"})").ok);
  EXPECT_EQ(read_file(home_config()), written);
  EXPECT_EQ(kube::read_kubeconfig_file(snapshot().string())->find_context("a")->context->namespace_, "team-d");
  bool announced = false;
  for (int i = 0; i < 100 && !announced; ++i) {
    for (const auto& [name, payload] : m_harness->events()) announced = announced || name == "kubeconfig-write-failed";
    if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
  EXPECT_TRUE(announced);
  if (::geteuid() == 0) std::system(("chattr -i '" + home_config() + "'").c_str());
  watcher->reset();
}

TEST_F(SessionSelectionTest, TheNamespaceIsPersistedOnlyForTheActiveSelection) {
  struct Case {
    const char* name;
    std::optional<settings::PersistedActiveContext> last;
    std::optional<std::string> namespace_after;  // none: no record
  };
  auto record = [&](std::string path, std::string context) {
    settings::PersistedActiveContext p;
    p.source = settings::KubeconfigSourceRef::native(std::move(path));
    p.context_name = std::move(context);
    return p;
  };
  const Case cases[] = {
      {"no record", std::nullopt, std::nullopt},
      {"the active selection", record(home_config(), "a"), "team-z"},
      {"another file's context", record("/elsewhere/config", "a"), std::nullopt},
      {"another context of the file", record(home_config(), "b"), std::nullopt},
  };
  write_file(home_config(), config_text());
  start();
  ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings::SettingsManager::update_settings(m_settings, [&](settings::AppSettings& s) {
      s.last_active_context = c.last;
      return true;
    }));
    ASSERT_TRUE(invoke("kubernetes_wrapper_set_current_namespace", R"({"namespaceName":"team-z"})").ok);
    auto after = settings::SettingsManager::get_settings(m_settings)->last_active_context;
    EXPECT_EQ(after.has_value(), c.last.has_value());
    if (after) {
      EXPECT_EQ(after->namespace_name, c.namespace_after);
    }
  }
}

TEST_F(SessionSelectionTest, ClusterInformation) {
  write_file(home_config(), config_text() + "- name: lost\n  context: {cluster: nowhere, user: u}\n- name: bare\n");
  start();
  ASSERT_TRUE(invoke("kubernetes_wrapper_init").ok);
  test_support::idle_value(m_kube.original_proxy_urls)[{home_config(), "k"}] = "http://before-relay:3128";
  struct Case {
    const char* context;
    const char* answer;
  };
  const Case cases[] = {
      {"a", R"({"name":"k","server":"https://127.0.0.1:1","proxyUrl":"http://before-relay:3128"})"},
      {"b", R"({"name":"j","server":"https://127.0.0.1:2","proxyUrl":"http://other:1"})"},
      {"lost", R"("Cluster 'nowhere' not found")"},
      {"bare", R"("Context 'bare' not found or has no cluster")"},
      {"none", R"("Context 'none' not found or has no cluster")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    EXPECT_EQ(invoke("kubernetes_wrapper_get_cluster_by_context_name", Json{{"contextName", c.context}}.dump()).json,
              c.answer);
  }
}

}  // namespace
}  // namespace quelmar::kubernetes
