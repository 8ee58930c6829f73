#include "kubeconfig/kubeconfig_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/kv_store.hpp"
#include "base/unique_fd.hpp"
#include "kube/kubeconfig.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"
#include "testing/idle_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "testing/run_coroutine.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

TEST(DiscoveryRecords, JsonForms) {
  DiscoveredContext c{
      "dev", "c", "https://c:6443", KubeconfigSource::native("/k/config"), AuthType::exec_based(""), std::nullopt};
  EXPECT_EQ(
      to_json(c).dump(),
      R"({"name":"dev","clusterName":"c","clusterServer":"https://c:6443","source":{"type":"native","path":"/k/config"},)"
      R"("authType":{"type":"execBased","command":""},"clusterProxyUrl":null})");
  EXPECT_EQ(settings::to_json(KubeconfigSource::wsl("Ubuntu", "~/.kube/config")).dump(),
            R"({"type":"wsl","distro":"Ubuntu","path":"~/.kube/config"})");
  EXPECT_EQ(to_json(DiscoveryResult{{}, false, true, {{"/k/broken", "bad at line 2, column 3"}}}).dump(),
            R"({"contexts":[],"wslProbeStarted":false,"servedFromCache":true,)"
            R"("unreadableFiles":[{"path":"/k/broken","error":"bad at line 2, column 3"}]})");
  auto back = quelmar::json::decode<DiscoveredContext>(nlohmann::json::parse(to_json(c).dump()));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);

  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  };
  const Case sources[] = {
      {R"({"type":"native","path":"/a","distro":"x"})", nullptr},
      {R"({"path":"/a"})", "missing field `type`"},
      {R"({"type":"windows","path":"/a"})", "unknown variant `windows`, expected `native` or `wsl`"},
      {R"({"type":"wsl","path":"/a"})", "missing field `distro`"},
      {R"({"type":"native","path":5})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& s : sources) {
    SCOPED_TRACE(s.text);
    auto d = quelmar::json::decode<KubeconfigSource>(nlohmann::json::parse(s.text));
    if (s.error == nullptr) {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(*d, KubeconfigSource::native("/a"));
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message, s.error);
    }
  }
  EXPECT_EQ(quelmar::json::decode<AuthType>(nlohmann::json::parse(R"({"type":"certOrToken","command":"x"})")).value(),
            AuthType::cert_or_token());
  EXPECT_FALSE(quelmar::json::decode<AuthType>(nlohmann::json::parse(R"({"type":"execBased"})")));
  EXPECT_TRUE(quelmar::json::decode<WslMode>(Json("fullRescan")));
  EXPECT_EQ(quelmar::json::decode<WslMode>(Json("FullRescan")).error().message,
            "unknown variant `FullRescan`, expected one of `cached`, `reprobeExisting`, `fullRescan`, `localOnly`");
  auto absent_proxy = quelmar::json::decode<DiscoveredContext>(nlohmann::json::parse(
      R"({"name":"a","clusterName":"c","clusterServer":"","source":{"type":"native","path":"/a"},"authType":{"type":"certOrToken"}})"));
  ASSERT_TRUE(absent_proxy);
  EXPECT_EQ(absent_proxy->cluster_proxy_url, std::nullopt);
  // paths are compared as texts
  EXPECT_NE(KubeconfigSource::native("/a/"), KubeconfigSource::native("/a"));
  EXPECT_NE(KubeconfigSource::native("~/.kube/config"), KubeconfigSource::native("/root/.kube/config"));
}

const std::string file_a =
    "apiVersion: v1\n"
    "clusters:\n"
    "- name: ca\n"
    "  cluster: {server: 'https://a:6443', proxy-url: 'http://proxy:3128'}\n"
    "contexts:\n"
    "- name: a1\n"
    "  context: {cluster: ca, user: exec-user}\n"
    "- name: a2\n"
    "  context: {cluster: nowhere, user: token-user}\n"
    "- name: no-body\n"
    "current-context: a2\n"
    "users:\n"
    "- name: exec-user\n"
    "  user:\n"
    "    exec: {apiVersion: client.authentication.k8s.io/v1, command: aws}\n"
    "- name: token-user\n"
    "  user: {token: t, auth-provider: {name: oidc}}\n";
const std::string file_b =
    "contexts:\n"
    "- name: b1\n"
    "  context: {cluster: cb, user: bare-exec}\n"
    "- name: b2\n"
    "  context: {cluster: cb}\n"
    "users:\n"
    "- name: bare-exec\n"
    "  user:\n"
    "    exec: {apiVersion: client.authentication.k8s.io/v1}\n";
const std::string file_custom =
    "contexts:\n"
    "- name: c1\n"
    "  context: {cluster: x, namespace: first}\n"
    "- name: c1\n"
    "  context: {cluster: y, namespace: second}\n";

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_store::reset_registry_for_tests();
    write_file(a(), file_a);
    write_file(b(), file_b);
    write_file(m_dir / "broken.yaml", "contexts: [\n");
    write_file(custom(), file_custom);
  }
  void TearDown() override { kv_store::reset_registry_for_tests(); }
  std::string a() const { return (m_dir / "a.yaml").string(); }
  std::string b() const { return (m_dir / "b.yaml").string(); }
  std::string custom() const { return (m_dir / "custom.yaml").string(); }
  std::vector<std::string> names(const std::vector<DiscoveredContext>& list) const {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name + "@" + fs::path(c.source.path).filename().string());
    return out;
  }

  TempDir m_dir;
  ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
  ScopedEnv m_home{"HOME", (m_dir / "home").string()};
};

TEST_F(DiscoveryTest, FileLists) {
  {
    ScopedEnv env("KUBECONFIG", std::string("/a:/b::/c"));
    EXPECT_EQ(native_kubeconfig_file_paths(), (std::vector<std::string>{"/a", "/b", "", "/c"}));
    EXPECT_EQ(local_kubeconfig_file_paths({" /a ", "\xE2\x80\x83/d\t", "", "/b"}),
              (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
  }
  {
    ScopedEnv env("KUBECONFIG", std::string("/a:/b\xff:/c"));
    EXPECT_EQ(native_kubeconfig_file_paths(), (std::vector<std::string>{"/a", "/c"}));
  }
  {
    ScopedEnv env("KUBECONFIG", std::nullopt);
    EXPECT_EQ(native_kubeconfig_file_paths(), std::vector<std::string>{(m_dir / "home/.kube/config").string()});
  }
  {
    // an empty KUBECONFIG is the default path taken whole: one empty entry, skipped later
    ScopedEnv env("KUBECONFIG", std::string());
    EXPECT_EQ(native_kubeconfig_file_paths(), std::vector<std::string>{""});
  }
}

// The two ways of scanning: one file after another on this thread, and on the blocking pool.
struct Scanner {
  const char* name;
  std::vector<DiscoveredContext> (*scan)(const std::vector<std::string>& custom,
                                         std::vector<UnreadableKubeconfig>* unreadable);
};

std::vector<DiscoveredContext> scan_concurrently(const std::vector<std::string>& custom,
                                                 std::vector<UnreadableKubeconfig>* unreadable) {
  runtime::Runtime rt(runtime::RuntimeOptions{2, 4});
  rt.start();
  auto list = test_support::run_coroutine(rt.context().get_executor(),
                                          [&] { return discover_native_and_custom_concurrently(custom, unreadable); });
  rt.stop();
  rt.join();
  return list;
}

const Scanner scanners[] = {{"one after another", &discover_native_and_custom}, {"concurrently", &scan_concurrently}};

TEST_F(DiscoveryTest, ScanOverSeveralFiles) {
  // a file named twice, a missing one, a broken one, and a custom path that repeats a file
  ScopedEnv env("KUBECONFIG", a() + ":" + (m_dir / "missing").string() + "::" + (m_dir / "broken.yaml").string() + ":" +
                                  b() + ": " + a());
  for (const auto& scanner : scanners) {
    SCOPED_TRACE(scanner.name);
    test_support::LogCapture logs{std::string(log_target)};
    std::vector<UnreadableKubeconfig> unreadable;
    auto list = scanner.scan(
        {" " + a() + " ", custom(), "", (m_dir / "gone").string(), (m_dir / "broken.yaml").string()}, &unreadable);
    // the broken file once, with where it breaks; missing files are not broken ones
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable[0].path, (m_dir / "broken.yaml").string());
    EXPECT_NE(unreadable[0].error.find("line"), std::string::npos) << unreadable[0].error;
    EXPECT_EQ(names(list), (std::vector<std::string>{"a1@a.yaml", "a2@a.yaml", "b1@b.yaml", "b2@b.yaml", "a1@a.yaml",
                                                     "a2@a.yaml", "c1@custom.yaml"}));
    const auto& a1 = list[0];
    EXPECT_EQ(a1.cluster_name, "ca");
    EXPECT_EQ(a1.cluster_server, "https://a:6443");
    EXPECT_EQ(a1.cluster_proxy_url, "http://proxy:3128");
    EXPECT_EQ(a1.auth_type, AuthType::exec_based("aws"));
    EXPECT_EQ(a1.source, KubeconfigSource::native(a()));
    const auto& a2 = list[1];
    EXPECT_EQ(a2.cluster_server, "");
    EXPECT_EQ(a2.cluster_proxy_url, std::nullopt);
    EXPECT_EQ(a2.auth_type, AuthType::cert_or_token());
    EXPECT_EQ(list[2].auth_type, AuthType::exec_based(""));
    EXPECT_EQ(list[3].auth_type, AuthType::cert_or_token());
    EXPECT_EQ(list[6].cluster_name, "x") << "the first of two contexts of one name";
    // the log lines in the order of the files, as a scan one by one gives them
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.message);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Loaded native kubeconfig", "Failed to load native kubeconfig",
                            "Failed to load native kubeconfig", "Loaded native kubeconfig", "Loaded native kubeconfig",
                            "Failed to load custom kubeconfig", "Failed to load custom kubeconfig",
                            "Native+custom discovery: 7 contexts (3 native files, 5 custom paths)"}));
  }
}

TEST_F(DiscoveryTest, ManyFilesKeepTheirOrderAndEachBrokenOneIsReported) {
  // more files than the pool parses at once, every third one broken in its own way; each
  // good file names its cluster and its user twice, and the first of each counts
  std::string list;
  std::vector<std::string> expected_names;
  std::vector<std::string> expected_broken;
  for (int f = 0; f < 40; ++f) {
    const auto path = (m_dir / ("f" + std::to_string(f) + ".yaml")).string();
    list += (f == 0 ? "" : ":") + path;
    if (f % 3 == 1) {
      write_file(path, "contexts:\n- name: x" + std::to_string(f) + "\n  context: [\n");
      expected_broken.push_back(path);
      continue;
    }
    const auto n = std::to_string(f);
    write_file(path, "clusters:\n- {name: c, cluster: {server: 'https://first-" + n +
                         "'}}\n- {name: c, cluster: {server: 'https://second'}}\n"
                         "users:\n- {name: u, user: {exec: {command: first-" +
                         n + "}}}\n- {name: u, user: {token: t}}\ncontexts:\n- {name: x" + n +
                         ", context: {cluster: c, user: u}}\n- {name: y" + n + ", context: {cluster: c}}\n");
    expected_names.push_back("x" + n + "@f" + n + ".yaml");
    expected_names.push_back("y" + n + "@f" + n + ".yaml");
  }
  ScopedEnv env("KUBECONFIG", list);
  std::vector<UnreadableKubeconfig> sequential_unreadable;
  const auto sequential = discover_native_and_custom({}, &sequential_unreadable);
  for (const auto& scanner : scanners) {
    SCOPED_TRACE(scanner.name);
    std::vector<UnreadableKubeconfig> unreadable;
    const auto found = scanner.scan({}, &unreadable);
    EXPECT_EQ(names(found), expected_names);
    EXPECT_EQ(found, sequential);
    std::vector<std::string> broken;
    for (const auto& u : unreadable) broken.push_back(u.path);
    EXPECT_EQ(broken, expected_broken);
    EXPECT_EQ(unreadable, sequential_unreadable) << "the same error texts";
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].cluster_server, "https://first-0");
    EXPECT_EQ(found[0].auth_type, AuthType::exec_based("first-0"));
  }
}

TEST_F(DiscoveryTest, SynthesizedActiveContext) {
  auto parsed = kube::read_kubeconfig_file(a());
  ASSERT_TRUE(parsed);
  auto active = synthesize_active_from_kubeconfig(*parsed, a(), std::nullopt);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->name, "a2");
  EXPECT_EQ(synthesize_active_from_kubeconfig(*parsed, a(), std::string("Ubuntu"))->source,
            KubeconfigSource::wsl("Ubuntu", "~/.kube/config"));
  parsed->current_context = "ghost";
  EXPECT_FALSE(synthesize_active_from_kubeconfig(*parsed, a(), std::nullopt));
  parsed->current_context.reset();
  EXPECT_FALSE(synthesize_active_from_kubeconfig(*parsed, a(), std::nullopt));
}

// One run of the application: its states and the commands.
struct AppRun {
  explicit AppRun(const std::vector<std::string>& custom_paths = {},
                  std::optional<settings::PersistedActiveContext> last = std::nullopt)
      : channel(std::make_shared<kubeconfig_watcher::MessageChannel>()),
        watcher(std::make_shared<kubeconfig_watcher::SelfWriteMap>(),
                std::make_shared<kubeconfig_watcher::SharedSelection>(), channel) {
    kv_store::reset_registry_for_tests();
    settings::AppSettings s;
    s.custom_kubeconfig_paths = custom_paths;
    s.last_active_context = std::move(last);
    EXPECT_TRUE(settings::SettingsManager::set_settings(settings_state, s));
    slot.set(&watcher);
    EXPECT_TRUE(registry.add_all(commands(discovery, kube, settings_state, slot)));
    harness = std::make_unique<test_support::Harness>(registry);
  }
  Json call(const std::string& command, const std::string& args = "{}") {
    auto a = harness->invoke(command, args);
    EXPECT_TRUE(a.ok) << a.json;
    return Json::parse(a.json);
  }
  std::vector<std::string> watched() {
    std::optional<kubeconfig_watcher::WatcherMsg> m;
    std::vector<std::string> last;
    while (channel->receive_until(std::chrono::steady_clock::now(), m) ==
           kubeconfig_watcher::MessageChannel::Status::message) {
      last = std::get<kubeconfig_watcher::msg::SetWatchedKubeconfigs>(*m).paths;
    }
    return last;
  }

  std::shared_ptr<kubeconfig_watcher::MessageChannel> channel;
  kubeconfig_watcher::KubeconfigWatcherState watcher;
  kubeconfig_watcher::WatcherSlot slot;
  KubeconfigDiscoveryState discovery;
  kubernetes::KubeState kube;
  settings::SettingsState settings_state;
  dispatcher::Registry registry;
  std::unique_ptr<test_support::Harness> harness;
};

std::vector<std::string> context_names(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["name"]);
  return out;
}

TEST_F(DiscoveryTest, CommandsServeTheCacheAcrossRunsAndMatchTheActiveContext) {
  ScopedEnv env("KUBECONFIG", a() + ":" + (m_dir / "missing").string());
  settings::PersistedActiveContext last;
  last.context_name = "c1";
  last.source = settings::KubeconfigSourceRef::native(custom());
  {
    AppRun run({custom()}, last);
    EXPECT_TRUE(run.call("get_active_discovered_context").is_null());
    auto first = run.call("discover_kubeconfigs", R"({"wslMode":"cached"})");
    EXPECT_FALSE(first["servedFromCache"]);
    EXPECT_FALSE(first["wslProbeStarted"]);
    EXPECT_EQ(context_names(first["contexts"]), (std::vector<std::string>{"a1", "a2", "c1"}));
    EXPECT_EQ(run.watched(), (std::vector<std::string>{a(), (m_dir / "missing").string(), custom()}));
    auto active = run.call("get_active_discovered_context");
    EXPECT_EQ(active["name"], "c1");
    EXPECT_EQ(active["source"]["path"], custom());
    // once this run has a list, "cached" scans
    write_file(b(), file_b);
    EXPECT_FALSE(run.call("discover_kubeconfigs", R"({"wslMode":"cached"})")["servedFromCache"]);
    auto bad = run.harness->invoke("discover_kubeconfigs", R"({"wslMode":"Cached"})");
    EXPECT_FALSE(bad.ok);
  }
  // the next run answers from the cache, even for files that are gone, without a scan
  fs::remove(custom());
  {
    AppRun run({custom()}, last);
    auto served = run.call("discover_kubeconfigs", R"({"wslMode":"cached"})");
    EXPECT_TRUE(served["servedFromCache"]);
    EXPECT_EQ(context_names(served["contexts"]), (std::vector<std::string>{"a1", "a2", "c1"}));
    EXPECT_EQ(run.call("get_active_discovered_context")["name"], "c1");
    EXPECT_EQ(run.watched().size(), 3u) << "the watcher still gets the file list";
    auto rescanned = run.call("discover_kubeconfigs", R"({"wslMode":"fullRescan"})");
    EXPECT_FALSE(rescanned["servedFromCache"]);
    EXPECT_EQ(context_names(rescanned["contexts"]), (std::vector<std::string>{"a1", "a2"}));
  }
}

TEST_F(DiscoveryTest, ProxyPasswordsStayInTheKubeconfig) {
  write_file(
      a(),
      "clusters:\n"
      "- {name: h, cluster: {server: 'https://h', proxy-url: 'http://alice:Tr0ub4dor@Horse-Battery@proxy.corp:3128'}}\n"
      "- {name: s, cluster: {server: 'https://s', proxy-url: 'socks5://bob:Tr0ub4dor@[fd00::1]:1080/'}}\n"
      "- {name: u, cluster: {server: 'https://u', proxy-url: 'http://carol@proxy.corp'}}\n"
      "contexts:\n"
      "- {name: h, context: {cluster: h}}\n"
      "- {name: s, context: {cluster: s}}\n"
      "- {name: u, context: {cluster: u}}\n");
  ScopedEnv env("KUBECONFIG", a());
  const std::vector<std::string> expected = {"http://alice@proxy.corp:3128", "socks5://bob@[fd00::1]:1080/",
                                             "http://carol@proxy.corp"};
  {
    AppRun run;
    auto listed = run.call("discover_kubeconfigs", R"({"wslMode":"fullRescan"})");
    ASSERT_EQ(listed["contexts"].size(), 3u);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(listed["contexts"][i]["clusterProxyUrl"], expected[i]);
  }
  for (const auto& entry : fs::recursive_directory_iterator(m_dir / "data")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Tr0ub4dor"), std::string::npos) << entry.path();
  }
  // A record read from an older cache loses its password too.
  auto old = quelmar::json::decode<DiscoveredContext>(nlohmann::json::parse(
      R"({"name":"a","clusterName":"c","clusterServer":"","source":{"type":"native","path":"/a"},)"
      R"("authType":{"type":"certOrToken"},"clusterProxyUrl":"http://alice:Tr0ub4dor@p:1"})"));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->cluster_proxy_url, "http://alice@p:1");
}

TEST_F(DiscoveryTest, ActiveContextFromTheLoadedKubeconfigAndPreview) {
  ScopedEnv env("KUBECONFIG", a());
  AppRun run;
  {
    // no last active context and nothing loaded: no active context
    auto listed = run.call("discover_kubeconfigs", R"({"wslMode":"reprobeExisting"})");
    EXPECT_EQ(listed["contexts"].size(), 2u);
    EXPECT_TRUE(run.call("get_active_discovered_context").is_null());
  }
  test_support::idle_value(run.kube.active_path) = a();
  run.call("discover_kubeconfigs", R"({"wslMode":"localOnly"})");
  EXPECT_EQ(run.call("get_active_discovered_context")["name"], "a2");

  // an active context already set stays
  test_support::idle_value(run.kube.active_path).clear();
  (void)run.watched();
  auto preview = run.call("discover_kubeconfigs_preview", R"({"customPaths":[")" + b() + R"("]})");
  EXPECT_EQ(context_names(preview), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
  EXPECT_TRUE(run.watched().empty()) << "the preview does not touch the watched files";
  EXPECT_EQ(run.call("discover_kubeconfigs", R"({"wslMode":"fullRescan"})")["contexts"].size(), 2u)
      << "the preview changed the stored list";
  EXPECT_EQ(run.call("get_active_discovered_context")["name"], "a2");
}

// The file of the active context moves to another server: the next scan keeps the context
// active and answers with the file's new server and proxy; a scan that no longer finds it
// keeps the last record.
TEST_F(DiscoveryTest, ActiveContextFollowsItsFileToAnotherServer) {
  ScopedEnv env("KUBECONFIG", a());
  AppRun run;
  test_support::idle_value(run.kube.active_path) = a();
  run.call("discover_kubeconfigs", R"({"wslMode":"localOnly"})");
  run.call("discover_kubeconfigs", R"({"wslMode":"localOnly"})");
  ASSERT_EQ(run.call("get_active_discovered_context")["clusterServer"], "");

  write_file(a(),
             "clusters:\n"
             "- {name: moved, cluster: {server: 'https://b:7443', proxy-url: 'http://other:8080'}}\n"
             "contexts:\n"
             "- {name: a1, context: {cluster: moved}}\n"
             "- {name: a2, context: {cluster: moved}}\n"
             "current-context: a1\n");
  run.call("discover_kubeconfigs", R"({"wslMode":"cached"})");
  auto active = run.call("get_active_discovered_context");
  EXPECT_EQ(active["name"], "a2") << "a new current-context in the file is not an activation";
  EXPECT_EQ(active["clusterServer"], "https://b:7443");
  EXPECT_EQ(active["clusterProxyUrl"], "http://other:8080");

  write_file(a(), "contexts:\n- {name: a1, context: {cluster: moved}}\n");
  run.call("discover_kubeconfigs", R"({"wslMode":"fullRescan"})");
  EXPECT_EQ(run.call("get_active_discovered_context")["clusterServer"], "https://b:7443");
}

// Persisting the last active context is one load-change-save under the store lock, so a
// settings change saved meanwhile is never written back over.
TEST(LastActiveContext, PersistingItLosesNoSettingsChangeMadeMeanwhile) {
  kv_store::reset_registry_for_tests();
  TempDir dir;
  write_file(dir / "config", "apiVersion: v1\nkind: Config\ncurrent-context: dev\n");
  settings::SettingsState state(std::make_shared<settings::DirectoryStorage>(dir.path()));
  DiscoveredContext context;
  context.name = "dev";
  context.source = KubeconfigSource::native((dir / "config").string());
  constexpr int rounds = 40;
  std::thread activations([&] {
    for (int i = 0; i < rounds; ++i) persist_last_active_context(state, context);
  });
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(settings::SettingsManager::update_settings(state, [i](settings::AppSettings& s) {
      s.custom_kubeconfig_paths.push_back("/k/" + std::to_string(i));
      return true;
    }));
  }
  activations.join();
  const auto stored = settings::SettingsManager::get_settings(state);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->custom_kubeconfig_paths.size(), static_cast<std::size_t>(rounds));
  ASSERT_TRUE(stored->last_active_context);
  EXPECT_EQ(stored->last_active_context->context_name, "dev");
  EXPECT_EQ(stored->last_active_context->source_current_context, "dev");
  kv_store::reset_registry_for_tests();
}

}  // namespace
TEST_F(DiscoveryTest, FilesThatTurnIntoNoKubeconfigAreListedUnreadableAtOnce) {
  ScopedEnv env("KUBECONFIG", a() + ":" + b());
  EXPECT_EQ(names(discover_native_and_custom({}, nullptr)),
            (std::vector<std::string>{"a1@a.yaml", "a2@a.yaml", "b1@b.yaml", "b2@b.yaml"}));
  // while the app runs: a.yaml becomes a FIFO, b.yaml a link to /dev/zero; the custom paths
  // are a folder and a file above the size limit
  fs::remove(a());
  ASSERT_EQ(::mkfifo(a().c_str(), 0600), 0);
  fs::remove(b());
  fs::create_symlink("/dev/zero", b());
  fs::create_directory(m_dir / "folder");
  write_file(m_dir / "huge.yaml", std::string(kube::max_kubeconfig_bytes + 1, '#'));
  std::vector<UnreadableKubeconfig> unreadable;
  auto scan = std::async(std::launch::async, [&] {
    return discover_native_and_custom({(m_dir / "folder").string(), (m_dir / "huge.yaml").string()}, &unreadable);
  });
  if (scan.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the scan blocked";
    UniqueFd writer(::open(a().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_TRUE(scan.get().empty());
  std::vector<std::string> listed;
  for (const auto& u : unreadable) listed.push_back(fs::path(u.path).filename().string() + ": " + u.error);
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "a.yaml: not a regular file but a FIFO", "b.yaml: not a regular file but a character device",
                        "folder: not a regular file but a directory",
                        "huge.yaml: the file is larger than 16 MiB, the most a kubeconfig may hold"}));
}

}  // namespace quelmar::kubeconfig_discovery
