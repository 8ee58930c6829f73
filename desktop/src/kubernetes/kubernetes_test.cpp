/*
 * Checks the kubeconfig session rules on configs parsed from inline YAML: the error given before
 * initialization, when a context switch must read the file again, which entry serves a pinned
 * source, which built client may be stored and how a saved selection is applied. Each test that
 * needs entries owns its map, so a path such as /a is only a key there. The remembered init
 * failure lives outside those maps, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kube/client.hpp"

#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "settings/settings.hpp"
#include "testing/log_capture.hpp"

namespace quelmar::kubernetes {
namespace {

using test_support::LogCapture;

// A parse error is recorded as a failure that does not stop the test, and an empty config comes
// back, so callers never dereference an error.
kube::Kubeconfig parse(const std::string& text) {
  auto config = kube::parse_kubeconfig(text);
  EXPECT_TRUE(config) << config.error().message;
  return config ? *config : kube::Kubeconfig{};
}

// Without a distribution the entry stands for a native file, which is how the source matching
// below tells the two kinds apart.
KubeConfigEntry entry_of(const std::string& text, std::optional<std::string> distro = std::nullopt) {
  KubeConfigEntry e;
  e.config = parse(text);
  e.wsl_distro = std::move(distro);
  return e;
}

// The cluster k and user u are named but not defined here; the tests that use this text look only
// at the contexts and the selection.
const char* const two_contexts = R"(
current-context: a
contexts:
- {name: a, context: {cluster: k, user: u, namespace: ns-a}}
- {name: b, context: {cluster: k, user: u}}
)";

// Expects that no failure is remembered when it starts, because the first check wants the generic
// message.
TEST(SessionState, NotInitializedErrorCarriesTheRememberedFailure) {
  LogCapture logs{std::string(log_target)};
  KubeConfigEntries entries;
  auto missing = require_entry(entries, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Not initialized. Call kube_init first");
  EXPECT_EQ(missing.error().kind(), QuelmarError::Kind::kubernetes);
  EXPECT_EQ(logs.count(log::Level::warn, "Command called before initialization"), 1);

  set_init_failure("Could not load kubeconfig '/k': bad");
  EXPECT_EQ(require_entry_mut(entries, "/k").error().message(),
            "Could not load kubeconfig '/k': bad. Fix the file, or pick a context from another kubeconfig.");
  set_init_failure(std::nullopt);
  EXPECT_EQ(not_initialized_error().message(), "Not initialized. Call kube_init first");
  // One warning for each of the three calls: a remembered failure changes the error text but not
  // the log line.
  EXPECT_EQ(logs.count(log::Level::warn, "Command called before initialization"), 3);
}

// The second half of the pair is what init passes to set_init_failure: nothing for a missing file,
// the full message for a file that is there but cannot be loaded.
TEST(SessionState, StartupLoadFailure) {
  auto [missing, nothing] = startup_load_failure("/k", false, "No such file or directory");
  EXPECT_EQ(missing.kind(), QuelmarError::Kind::kubeconfig);
  EXPECT_EQ(missing.message(), "No such file or directory");
  EXPECT_FALSE(nothing);

  auto [invalid, remembered] = startup_load_failure("/k", true, "bad indentation");
  EXPECT_EQ(invalid.code(), ErrorCode::kubeconfig_invalid);
  EXPECT_EQ(invalid.wire_json(),
            R"({"code":"kubeconfigInvalid","message":"Could not load kubeconfig '/k': bad indentation"})");
  EXPECT_EQ(remembered, "Could not load kubeconfig '/k': bad indentation");

  // the path is outside text: its controls and overrides are written out
  auto [hostile, text] = startup_load_failure("/k/\x1b]0;x\x07\xe2\x80\xae", true, "bad");
  EXPECT_EQ(text, "Could not load kubeconfig '/k/\\x1b]0;x\\x07\\u202e': bad");
}

TEST(SessionState, SwitchNeedsReload) {
  const auto loaded = entry_of(two_contexts);
  const auto wsl = entry_of(two_contexts, "Ubuntu");
  struct Case {
    const char* what;
    const KubeConfigEntry* entry;
    std::string target;
    std::optional<std::string> distro;
    std::string context;
    bool reload;
  };
  // Staying without a reload takes four things at once: a loaded entry, a target equal to the
  // active path, the same distribution and a context the loaded config has. Each row that expects
  // a reload breaks just one of them.
  const Case cases[] = {
      {"active file, has the context", &loaded, "/a", std::nullopt, "b", false},
      {"nothing loaded", nullptr, "/a", std::nullopt, "b", true},
      {"loaded but not active", &loaded, "/other", std::nullopt, "b", true},
      {"context added on disk", &loaded, "/a", std::nullopt, "c", true},
      {"other distribution", &wsl, "/a", std::nullopt, "b", true},
      {"same distribution", &wsl, "/a", std::string("Ubuntu"), "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(switch_needs_reload(c.entry, c.target, "/a", c.distro, c.context), c.reload);
  }
}

TEST(SessionState, CommitSwitchedEntryDropsThatFilesRememberedProxyUrls) {
  LogCapture logs{std::string(log_target)};
  KubeConfigEntries entries;
  entries["/a"] = entry_of(two_contexts);
  entries["/a"].namespaces = std::vector<std::string>{"x"};
  RememberedProxyUrls urls{{{"/a", "k1"}, "http://p1"}, {{"/a", "k2"}, "http://p2"}, {{"/b", "k1"}, "http://p3"}};

  // Without a fresh entry the cached one stays and only its namespace list is cleared; all three
  // proxy URLs remain, since the file was not read again.
  commit_switched_entry(entries, urls, "/a", std::nullopt);
  EXPECT_FALSE(entries["/a"].namespaces);
  EXPECT_EQ(urls.size(), 3u);
  EXPECT_EQ(logs.count("Dropped saved original proxy-urls for the reloaded kubeconfig"), 0);

  auto fresh = entry_of(two_contexts);
  fresh.namespaces = std::vector<std::string>{"y"};
  const auto old_generation = entries["/a"].generation;
  // The fresh entry arrives with its own list, y, and that is cleared as well, so the names must
  // be fetched again after any switch.
  commit_switched_entry(entries, urls, "/a", std::move(fresh));
  EXPECT_FALSE(entries["/a"].namespaces);
  // The new generation is what makes store_built_client refuse a client begun for the replaced
  // entry.
  EXPECT_NE(entries["/a"].generation, old_generation);
  // Both URLs under /a go, while the one under /b stays although its second key is k1 too. The log
  // line comes once for the reload, not once for each URL.
  EXPECT_EQ(urls, (RememberedProxyUrls{{{"/b", "k1"}, "http://p3"}}));
  EXPECT_EQ(logs.count(log::Level::debug, "Dropped saved original proxy-urls for the reloaded kubeconfig"), 1);
}

TEST(SessionState, HasRememberedProxyUrlsOfExactlyThatPath) {
  const RememberedProxyUrls urls{{{"/a", ""}, "http://p0"}, {{"/a2", "k"}, "http://p1"}, {{"/c", "k"}, "http://p2"}};
  struct Case {
    std::string path;
    bool has;
  };
  // The path has to match whole: / is a prefix of every key and /c2 extends /c, yet neither
  // counts. /a is found even though its second key is empty.
  const Case cases[] = {{"/a", true}, {"/a2", true}, {"/c", true}, {"/", false}, {"/b", false}, {"/c2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has_remembered_proxy_urls(urls, c.path), c.has);
  }
  EXPECT_FALSE(has_remembered_proxy_urls({}, "/a"));
}

TEST(SessionState, EntryPathForSource) {
  using settings::KubeconfigSourceRef;
  KubeConfigEntries entries;
  entries["/active"] = entry_of(two_contexts);
  entries["/other"] = entry_of(two_contexts);
  entries["/wsl"] = entry_of(two_contexts, "Ubuntu");
  EXPECT_EQ(entry_path_for_source(entries, "/active", KubeconfigSourceRef::native("/active")), "/active");
  EXPECT_EQ(entry_path_for_source(entries, "/active", KubeconfigSourceRef::native("/other")), "/other");
  // The source's path differs from the key /wsl, and the entry is still found, because the
  // distribution alone decides.
  EXPECT_EQ(entry_path_for_source(entries, "/active", KubeconfigSourceRef::wsl("Ubuntu", "~/.kube/config")), "/wsl");
  // a WSL entry matches its distribution only, never a native source of its path
  EXPECT_EQ(entry_path_for_source(entries, "/active", KubeconfigSourceRef::native("/wsl")).error().message(),
            "The kubeconfig this panel is pinned to is not loaded. Unpin the panel to use the active context.");
  EXPECT_FALSE(entry_path_for_source(entries, "/active", KubeconfigSourceRef::native("/missing")));
  EXPECT_FALSE(entry_path_for_source(entries, "/active", KubeconfigSourceRef::wsl("Debian", "/x")));
}

TEST(SessionState, AClientBuiltForAnOlderSelectionIsNotStored) {
  KubeConfigEntries entries;
  entries["/a"] = entry_of(two_contexts);
  const auto started = entries["/a"].generation;
  boost::asio::io_context io;
  kube::ClientConfig config;
  // No request is sent and the io_context is never run, so nothing has to listen at this address;
  // the client serves only as a pointer to store and compare.
  config.server = kube::ServerUrl{"https", "127.0.0.1", 1, ""};
  auto made = kube::Client::create(io.get_executor(), config);
  ASSERT_TRUE(made) << made.error().text;
  const std::shared_ptr<kube::Client> client = *made;

  // Choosing another context moves the generation on, so the client started before it is refused
  // and the entry stays without one.
  entries["/a"].set_current_context("b");
  EXPECT_FALSE(store_built_client(entries, "/a", started, client));
  EXPECT_FALSE(entries["/a"].client);
  // An entry that is gone gives the same plain refusal, and no entry is needed to ask.
  EXPECT_FALSE(store_built_client(entries, "/missing", started, client));

  const auto now = entries["/a"].generation;
  EXPECT_TRUE(store_built_client(entries, "/a", now, client));
  EXPECT_EQ(entries["/a"].client, client);
  // a later change of the context drops the client with the generation
  entries["/a"].set_current_context("a");
  EXPECT_FALSE(entries["/a"].client);
  EXPECT_NE(entries["/a"].generation, now);
  entries["/a"].note_proxy_url_changed();
  EXPECT_FALSE(store_built_client(entries, "/a", now, client));
}

TEST(SessionInit, ApplySavedSelection) {
  struct Case {
    const char* what;
    std::string file;
    SavedSelection saved;
    bool changed;
    std::optional<std::string> current;
    std::optional<std::string> namespace_of_b;
  };
  const std::string file = R"(
current-context: a
contexts:
- {name: a, context: {cluster: k}}
- {name: b, context: {cluster: k, namespace: old}}
- {name: c}
)";
  // The saved values read context, namespace, and the file's own current context at the time of
  // saving. In the first row the file is still at a, so b becomes current and new replaces old; in
  // the third it was at c then and is at a now, so nothing is touched.
  const Case cases[] = {
      {"saved context and unchanged source", file, {"b", "new", "a"}, true, "b", "new"},
      {"no source current context saved", file, {"b", "new", std::nullopt}, true, "b", "new"},
      {"source current context moved", file, {"b", "new", "c"}, false, "a", "old"},
      {"saved context not in the file", file, {"zz", "new", "a"}, false, "a", "old"},
      {"already current: namespace only",
       R"(
current-context: b
contexts:
- {name: b, context: {cluster: k, namespace: same}}
)",
       {"b", "same", "x"},
       true,
       "b",
       "same"},
      {"already current, no namespace saved",
       R"(
current-context: b
contexts:
- {name: b, context: {cluster: k, namespace: old}}
)",
       {"b", std::nullopt, std::nullopt},
       false,
       "b",
       "old"},
      {"file without current context",
       R"(
contexts:
- {name: b, context: {cluster: k}}
)",
       {"b", "n", "a"},
       true,
       "b",
       "n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = parse(c.file);
    // A namespace that is written counts as a change even when it equals the old one, as in the
    // row with same. That row also shows that the saved source context, x, is not compared when
    // the wanted context is already current.
    EXPECT_EQ(apply_saved_selection(config, c.saved), c.changed);
    EXPECT_EQ(config.current_context, c.current);
    // Each row's file must define b with a context block, since this line dereferences both
    // without a check.
    EXPECT_EQ(config.find_context("b")->context->namespace_, c.namespace_of_b);
  }
  // a context without details keeps its (absent) namespace but still becomes current
  auto config = parse(file);
  EXPECT_TRUE(apply_saved_selection(config, {"c", "n", std::nullopt}));
  EXPECT_EQ(config.current_context, "c");
  EXPECT_FALSE(config.find_context("c")->context);
}

}  // namespace
}  // namespace quelmar::kubernetes
