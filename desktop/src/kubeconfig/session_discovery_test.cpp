// The exec credential commands read the kubeconfig a source names through kubeconfig
// management; here they run over the real reader.
#include "kubeconfig/session_discovery.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/kv_store.hpp"
#include "kubernetes/exec_credential_trust.hpp"
#include "testing/command_harness.hpp"
#include "testing/exec_credential_kubeconfig.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/test_support.hpp"

namespace quelmar::kubeconfig_discovery {
namespace {

namespace fs = std::filesystem;

using test_support::base_config;

// Member order matters here: the paths derive from m_tmp, and m_hooks keeps references to
// m_discovery and m_settings. Members are destroyed in reverse order, so the hooks go before the
// state they refer to and the temporary directory goes last.
class ExecTrustCommands : public ::testing::Test {
 protected:
  // The registry is process-wide rather than a fixture member, so it is reset on both sides of a
  // test. TearDown runs before the fixture's members are destroyed, while m_tmp still exists.
  void SetUp() override { kv_store::reset_registry_for_tests(); }
  void TearDown() override { kv_store::reset_registry_for_tests(); }

  test_support::TempDir m_tmp;
  fs::path m_dir = m_tmp.path();
  fs::path m_store = m_dir / "exec-credential-trust.json";
  // Data files located through XDG_DATA_HOME resolve below the temporary directory, which keeps
  // the settings written by a followed switch out of the user's own data.
  test_support::ScopedEnv m_data{"XDG_DATA_HOME", (m_dir / "data").string()};
  kubeconfig_discovery::KubeconfigDiscoveryState m_discovery;
  settings::SettingsState m_settings;
  SessionDiscovery m_hooks{m_discovery, m_settings};
};

// The derived class adds nothing to the fixture; it gives the seeding test its own suite name,
// since TEST_F takes the suite name from the class.
class SessionDiscoveryTest : public ExecTrustCommands {};

// The steps build on one m_discovery and must keep their order: the first seed sets a, the second
// must not replace it, and the terminal switches then start from that active context.
TEST_F(SessionDiscoveryTest, SeedsOnlyAnUnsetActiveContextAndFollowsATerminalSwitch) {
  const auto path = (m_dir / "config").string();
  // Contexts a and b share cluster k and user u, so only the name tells them apart and
  // current-context decides which one is seeded.
  test_support::write_file(
      path,
      "apiVersion: v1\nkind: Config\ncurrent-context: a\nclusters:\n- name: k\n  cluster:\n"
      "    server: https://127.0.0.1:1\nusers:\n- name: u\n  user: {token: t}\ncontexts:\n"
      "- name: a\n  context: {cluster: k, user: u}\n- name: b\n  context: {cluster: k, user: u}\n");
  auto config = kube::read_kubeconfig_file(path);
  ASSERT_TRUE(config);
  dispatcher::Registry registry;
  test_support::Harness h(registry);
  // Takes a callable that makes the awaitable, so run_coroutine decides when the coroutine is
  // created.
  auto run = [&](auto make) { return test_support::run_coroutine(h.executor(), std::move(make)); };
  // An unset active context yields a placeholder, so a failed step shows up as a readable mismatch
  // instead of a dereference of nothing.
  auto active = [&] { return m_discovery.active ? m_discovery.active->name : std::string("(none)"); };
  // Named: the coroutines keep references to their arguments.
  const std::optional<std::string> no_distro;

  run([&] { return m_hooks.seed_active_context(*config, path, no_distro); });
  ASSERT_TRUE(m_discovery.active);
  EXPECT_EQ(active(), "a");
  EXPECT_EQ(m_discovery.active->source, settings::KubeconfigSourceRef::native(path));
  // a later seed (another init) leaves the active context an activation set
  kube::Kubeconfig moved = *config;
  // Only the in-memory copy names b; the file on disk keeps current-context a. Had the second seed
  // replaced the active context, the check below would read b.
  moved.current_context = "b";
  run([&] { return m_hooks.seed_active_context(moved, path, no_distro); });
  EXPECT_EQ(active(), "a");

  // a terminal switched to b: the active context follows and becomes the last active one
  test_support::LogCapture logs{std::string(kubeconfig_discovery::log_target)};
  run([&] { return m_hooks.follow_terminal_context("b"); });
  EXPECT_EQ(active(), "b");
  EXPECT_EQ(logs.count(log::Level::info, "Active discovered context followed a terminal switch"), 1);
  auto last = settings::SettingsManager::get_settings(m_settings)->last_active_context;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->context_name, "b");
  // The followed context and the file's own current-context are recorded separately: the switch
  // gives b, while the file still says a.
  EXPECT_EQ(last->source_current_context, "a");
  // a context the file does not have is not followed
  run([&] { return m_hooks.follow_terminal_context("zz"); });
  EXPECT_EQ(active(), "b");
  // The capture has been running since before the switch to b, so a count of one also shows that
  // the successful switch logged no such warning.
  EXPECT_EQ(logs.count(log::Level::warn, "Could not follow the terminal's context switch"), 1);
}

// Runs the approval cycle against one state and one store: inspect, two refused approvals, an
// accepted one, then inspect again. The last inspection depends on the accepted approval before
// it.
TEST_F(ExecTrustCommands, CommandsInspectAndTrust) {
  const auto kubeconfig = m_dir / "config";
  std::ofstream(kubeconfig) << base_config;
  exec_credential_trust::ExecCredentialTrustState state;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(exec_credential_trust::commands(
      state, [&]() -> Result<fs::path> { return m_store; }, m_hooks)));
  test_support::Harness h(registry);
  // The path is spliced into the JSON as it is, giving for example
  // {"type":"native","path":"/tmp/x/config"}, so it must hold no characters that JSON would need
  // escaped.
  const std::string source = R"({"type":"native","path":")" + kubeconfig.string() + R"("})";

  auto inspect = h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx"})");
  ASSERT_TRUE(inspect.ok) << inspect.json;
  const auto preflight = nlohmann::json::parse(inspect.json);
  EXPECT_EQ(preflight["requiresConfirmation"], true);
  // Approval must send back the fingerprint that inspection reported, which ties it to the plugin
  // that was inspected.
  const std::string fp = preflight["credential"]["fingerprint"];

  EXPECT_EQ(
      h.invoke("trust_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx","fingerprint":"0000"})")
          .json,
      R"("The exec credential plugin changed before approval. Review it again")");
  // The fingerprint is wrong here too, yet the reply is about the absent plugin, so that condition
  // takes precedence over the mismatch.
  EXPECT_EQ(
      h.invoke("trust_exec_credential", R"({"source":)" + source + R"(,"contextName":"plain","fingerprint":"0000"})")
          .json,
      R"("The context no longer contains an exec credential plugin")");
  EXPECT_EQ(h.invoke("trust_exec_credential",
                     R"({"source":)" + source + R"(,"contextName":"ctx","fingerprint":")" + fp + R"("})")
                .json,
            "null");
  // The prefix up to and including the comma is exactly 30 characters, so the credential that
  // follows is left out of the comparison.
  EXPECT_EQ(
      h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx"})").json.substr(0, 30),
      R"({"requiresConfirmation":false,)");
  EXPECT_EQ(h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"nouser"})").json,
            R"({"requiresConfirmation":false,"credential":null})");
}

// Each request fails at a different point: opening a missing file, choosing a source kind the
// platform lacks, and decoding the arguments.
TEST_F(ExecTrustCommands, SourcesTheCommandsCannotRead) {
  exec_credential_trust::ExecCredentialTrustState state;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(exec_credential_trust::commands(
      state, [&]() -> Result<fs::path> { return m_store; }, m_hooks)));
  test_support::Harness h(registry);
  const auto missing = (m_dir / "missing").string();
  EXPECT_EQ(h.invoke("inspect_exec_credential",
                     R"({"source":{"type":"native","path":")" + missing + R"("},"contextName":"c"})")
                .json,
            "\"Failed to read kubeconfig '" + missing + "': No such file or directory (os error 2)\"");
  EXPECT_EQ(h.invoke("inspect_exec_credential",
                     R"({"source":{"type":"wsl","distro":"Ubuntu","path":"/c"},"contextName":"c"})")
                .json,
            R"("WSL is not available on this platform")");
  // An unknown type fails while the source argument is decoded, so the error names the argument
  // and command rather than the path.
  EXPECT_EQ(
      h.invoke("inspect_exec_credential", R"({"source":{"type":"nfs","path":"/c"},"contextName":"c"})").json,
      R"("invalid args `source` for command `inspect_exec_credential`: unknown variant `nfs`, expected `native` or `wsl`")");
}

}  // namespace
}  // namespace quelmar::kubeconfig_discovery
