// The exec credential commands read the kubeconfig a source names through kubeconfig
// management; here they run over the real reader.
#include "kubeconfig/session_files.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/kv_store.hpp"
#include "kubernetes/exec_credential_trust.hpp"
#include "testing/command_harness.hpp"
#include "testing/exec_credential_kubeconfig.hpp"
#include "testing/test_support.hpp"

namespace quelmar::session_files {
namespace {

namespace fs = std::filesystem;

using test_support::base_config;

// m_files holds references to the three objects declared just above it, so they must stay ahead of
// it to be constructed first and destroyed last. The paths likewise depend on m_tmp coming first.
class ExecTrustCommands : public ::testing::Test {
 protected:
  // Resetting before and after keeps stores registered by one test from reaching the next in the
  // same process.
  void SetUp() override { kv_store::reset_registry_for_tests(); }
  void TearDown() override { kv_store::reset_registry_for_tests(); }

  test_support::TempDir m_tmp;
  fs::path m_dir = m_tmp.path();
  fs::path m_store = m_dir / "exec-credential-trust.json";
  kubeconfig_discovery::KubeconfigDiscoveryState m_discovery;
  // No test here puts a watcher in the slot; the exec preflight read in SessionFiles does not
  // consult it.
  kubeconfig_watcher::WatcherSlot m_watcher;
  settings::SettingsState m_settings;
  SessionFiles m_files{m_discovery, m_watcher, m_settings};
};

// One trust state and one store serve the whole sequence, so the refused approvals must leave the
// plugin untrusted and the accepted one must change what the final ctx inspection returns.
TEST_F(ExecTrustCommands, CommandsInspectAndTrust) {
  const auto kubeconfig = m_dir / "config";
  std::ofstream(kubeconfig) << base_config;
  exec_credential_trust::ExecCredentialTrustState state;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(exec_credential_trust::commands(
      state, [&]() -> Result<fs::path> { return m_store; }, m_files)));
  dispatcher::Harness h(registry);
  const std::string source = R"({"type":"native","path":")" + kubeconfig.string() + R"("})";

  auto inspect = h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx"})");
  ASSERT_TRUE(inspect.ok) << inspect.json;
  const auto preflight = nlohmann::json::parse(inspect.json);
  EXPECT_EQ(preflight["requiresConfirmation"], true);
  // Taken from the reply rather than hard-coded, so the accepted approval below uses whatever
  // value the inspection computed for this plugin.
  const std::string fp = preflight["credential"]["fingerprint"];

  // A fingerprint that differs from the current one is refused. Errors arrive as JSON strings,
  // hence the quotes inside the expected text.
  EXPECT_EQ(
      h.invoke("trust_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx","fingerprint":"0000"})")
          .json,
      R"("The exec credential plugin changed before approval. Review it again")");
  EXPECT_EQ(
      h.invoke("trust_exec_credential", R"({"source":)" + source + R"(,"contextName":"plain","fingerprint":"0000"})")
          .json,
      R"("The context no longer contains an exec credential plugin")");
  // A successful approval carries no value, which serializes as null.
  EXPECT_EQ(h.invoke("trust_exec_credential",
                     R"({"source":)" + source + R"(,"contextName":"ctx","fingerprint":")" + fp + R"("})")
                .json,
            "null");
  EXPECT_EQ(
      h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"ctx"})").json.substr(0, 30),
      R"({"requiresConfirmation":false,)");
  // Without an exec credential there is nothing to confirm, so the flag is false and the
  // credential is null, even though this context was never approved.
  EXPECT_EQ(h.invoke("inspect_exec_credential", R"({"source":)" + source + R"(,"contextName":"nouser"})").json,
            R"({"requiresConfirmation":false,"credential":null})");
}

TEST_F(ExecTrustCommands, SourcesTheCommandsCannotRead) {
  exec_credential_trust::ExecCredentialTrustState state;
  dispatcher::Registry registry;
  ASSERT_TRUE(registry.add_all(exec_credential_trust::commands(
      state, [&]() -> Result<fs::path> { return m_store; }, m_files)));
  dispatcher::Harness h(registry);
  const auto missing = (m_dir / "missing").string();
  // The message repeats the requested path and the system's text for error 2, so the expectation
  // is built from the same missing path.
  EXPECT_EQ(h.invoke("inspect_exec_credential",
                     R"({"source":{"type":"native","path":")" + missing + R"("},"contextName":"c"})")
                .json,
            "\"Failed to read kubeconfig '" + missing + "': No such file or directory (os error 2)\"");
  // The refusal comes from the source kind, not from the file: the reply does not mention /c. The
  // expected text holds only on a platform without WSL.
  EXPECT_EQ(h.invoke("inspect_exec_credential",
                     R"({"source":{"type":"wsl","distro":"Ubuntu","path":"/c"},"contextName":"c"})")
                .json,
            R"("WSL is not available on this platform")");
  // Decoding rejects the unknown type before a source exists to read, and the message lists the
  // two accepted kinds.
  EXPECT_EQ(
      h.invoke("inspect_exec_credential", R"({"source":{"type":"nfs","path":"/c"},"contextName":"c"})").json,
      R"("invalid args `source` for command `inspect_exec_credential`: unknown variant `nfs`, expected `native` or `wsl`")");
}

}  // namespace
}  // namespace quelmar::session_files
